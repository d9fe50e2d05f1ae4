// The fake device source that the engine's tests drive the mixer with: its enumerators hand out
// counted devices, and its period thread calls class, playback and record callbacks in order.
#include <gtest/gtest.h>

#include "fake_devices.h"

namespace {

// Checks the fakes themselves, so that mixer tests can rely on their call order and reference
// counts. The address of a Sink travels as the context through Open, and both callbacks turn it
// back into a pointer and append a line of text to it. The first test compares those lines with a
// fixed five-call pattern after the period thread has been joined. The second walks a synth group
// through its interfaces and checks that all references were returned.
struct Sink {
  CallRecorder order;
};

HRESULT ClassCb(IAudioClass*, DWORD message, ULONGLONG context, ULONGLONG, void*) {
  reinterpret_cast<Sink*>(context)->order.Add("class " + std::to_string(message));
  return S_OK;
}

LONGLONG DeviceCb(IUnknown* device, DWORD message, ULONGLONG context, DWORD index, void* data, DWORD frames, DWORD,
                  ULONGLONG) {
  WCHAR name[16];
  IAudioOut* out = nullptr;
  std::string who;
  // Tells the two kinds apart: a device that does not answer for IAudioOut is taken as a record
  // device, which holds because only those two kinds are opened with this callback.
  if (SUCCEEDED(device->QueryInterface(qk_iid<IAudioOut>(), reinterpret_cast<void**>(&out)))) {
    out->GetDeviceName(name, 16);
    // Gives back the reference from QueryInterface, which the count checks at the end of the test
    // depend on.
    out->Release();
  } else {
    static_cast<IAudioIn*>(device)->GetDeviceName(name, 16);
  }
  for (WCHAR* p = name; *p; ++p) who += static_cast<char>(*p);
  // EXPECT is needed here because gtest's ASSERT macros return without a value and so do not fit a
  // function with a result.
  EXPECT_NE(data, nullptr);
  EXPECT_GT(frames, 0u);
  reinterpret_cast<Sink*>(context)->order.Add(who + " " + std::to_string(message) + "/" + std::to_string(index));
  return frames;
}

TEST(FakeDevices, PeriodThreadCallsClassPlaybackAndRecordCallbacksInOrder) {
  CallRecorder rec;
  FakeAudioClass cls(&rec, 2, 1, 2);
  Sink sink;
  auto ctx = reinterpret_cast<ULONGLONG>(&sink);

  IEnumAudioOut* outs = nullptr;
  ASSERT_EQ(cls.EnumOutputs(&outs), S_OK);
  std::vector<IAudioOut*> devices;
  IAudioOut* d = nullptr;
  while (outs->Next(1, &d, nullptr) == S_OK) devices.push_back(d);
  outs->Release();
  ASSERT_EQ(devices.size(), 2u);
  IEnumAudioIn* ins = nullptr;
  ASSERT_EQ(cls.EnumInputs(&ins), S_OK);
  IAudioIn* in = nullptr;
  ASSERT_EQ(ins->Next(1, &in, nullptr), S_OK);
  IAudioIn* none = nullptr;
  EXPECT_EQ(ins->Next(1, &none, nullptr), S_FALSE);
  ins->Release();

  WAVEFORMATEX wfx{WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
  LONGLONG latency = 100000;  // 10 ms: 480 frames
  ASSERT_EQ(cls.Open(&wfx, ClassCb, ctx), S_OK);
  // The playback devices are never started, since being open is enough for them to be asked for
  // buffers.
  for (IAudioOut* o : devices) ASSERT_EQ(o->Open(&wfx, nullptr, nullptr, nullptr, &latency, DeviceCb, ctx), S_OK);
  ASSERT_EQ(in->Open(&wfx, latency, DeviceCb, ctx), S_OK);
  EXPECT_EQ(devices[0]->Open(&wfx, nullptr, nullptr, nullptr, &latency, DeviceCb, ctx), E_UNEXPECTED);
  ASSERT_EQ(in->Start(), S_OK);
  // Comes after all devices are ready. An earlier start could give rounds with calls missing,
  // which would shift the pattern.
  ASSERT_EQ(cls.Start(), S_OK);
  while (cls.periods < 3) Sleep(1);
  // Joins the thread, so the list is complete and no longer written to when it is read.
  ASSERT_EQ(cls.Stop(), S_OK);

  std::vector<std::string> calls = sink.order.Calls();
  // Three rounds of five calls. There may be more, as the thread can begin another round before it
  // sees the stop.
  ASSERT_GE(calls.size(), 15u);
  const std::vector<std::string> period = {"class 15", "Out 1 2/0", "Out 2 2/1", "In 1 960/0", "class 16"};
  // Rounds are whole, so the remainder picks the expected call: entry 7 is compared with element
  // 2, "Out 2 2/1".
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i], period[i % 5]) << i;
  EXPECT_EQ(static_cast<FakeAudioOut*>(devices[0])->frames, 480u);

  for (IAudioOut* o : devices) {
    o->Close();
    o->Release();
  }
  in->Close();
  in->Release();
  cls.Close();
  // One reference is left after the releases above, so one leaked by an enumerator or by DeviceCb
  // would show here.
  for (auto* o : cls.outs) EXPECT_EQ(o->Refs(), 1u);
  EXPECT_EQ(cls.ins[0]->Refs(), 1u);
}

// A soft synth group hands out its members one at a time, each counted, then S_FALSE.
TEST(FakeDevices, SynthGroupEnumeratesItsMembers) {
  CallRecorder rec;
  FakeSoftSynthGroup group(&rec, 2);
  IQKSoftSynthGroup* g = nullptr;
  ASSERT_EQ(group.QueryInterface(IID_IQKSoftSynthGroup, reinterpret_cast<void**>(&g)), S_OK);
  IEnumQKSoftSynth* members = nullptr;
  ASSERT_EQ(g->EnumMembers(&members), S_OK);
  std::vector<std::string> names;
  IQKSoftSynth* s = nullptr;
  // The third call finds no member left and returns S_FALSE, which ends the loop.
  while (members->Next(1, &s, nullptr) == S_OK) {
    WCHAR name[16];
    EXPECT_EQ(s->GetName(name, 16), S_OK);
    std::string n;
    for (WCHAR* p = name; *p; ++p) n += static_cast<char>(*p);
    names.push_back(n);
    s->Release();
  }
  members->Release();
  g->Release();
  EXPECT_EQ(names, (std::vector<std::string>{"Member 1", "Member 2"}));
  for (auto* m : group.synths) EXPECT_EQ(m->Refs(), 1u);
  EXPECT_EQ(group.Refs(), 1u);
}

}  // namespace
