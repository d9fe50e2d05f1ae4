// The wave driver class: which kinds a device table gives, what each kind counts and lists, the
// sound mapper's null device, the enumerators, and the small wave functions.
#include "base/qkerrorhandler.h"
#include "base/qkresult.h"
#include "devices_fixture.h"

using namespace devtest;

namespace {

// Two plain stereo cards, a WDM-emulated card, a six-channel card whose driver says 2 and a
// 10-channel card; a plain and a WDM-emulated input.
const char* kMixedTable =
    "[waveout.0]\nname=Card A\n"
    "[waveout.1]\nname=Card B\n"
    "[waveout.2]\nname=WDM Card\nmid=1\npid=100\nversion=0x500\n"
    "[waveout.3]\nname=Delta 66\nchannels=2\n"
    "[waveout.4]\nname=Big Card\nchannels=10\n"
    "[wavein.0]\nname=Card A\n"
    "[wavein.1]\nname=WDM In\nmid=1\npid=101\nversion=0x500\n";

// One row of the count test: a creator and what the class it makes must report. The rows are read
// against kMixedTable, so a section added there can change the expected counts here.
struct KindCase {
  const char* what;
  HRESULT (*creator)(REFIID, void**);
  DWORD kind;
  DWORD outputs, inputs;  // counted at creation
};

class ClassTest : public DevicesTest {};

// All kinds read the same table of five outputs and two inputs and pick their own share. The
// classic class counts them all, while the expected 3 for non-WDM stereo fits the table once the
// WDM card and the ten-channel card are left out. The mapper counts one of each in spite of the
// five cards.
TEST_F(ClassTest, KindsCountTheirDevices) {
  Configure(kMixedTable);
  const KindCase cases[] = {
      {"classic", CreateWaveClassicDriverClass, 1, 5, 2},
      {"non-WDM stereo", CreateWaveAudio2Class, 6, 3, 1},
      {"sound mapper", CreateSoundMapperClass, 0, 1, 1},
      {"emulated WDM", CreateEmulatedWDMWaveClass, 5, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CWaveAudioClass* cls = MakeClass(c.creator);
    ASSERT_NE(cls, nullptr);
    // The kind starts at 99 because the mapper's expected kind is 0: from a zero start, a getter
    // that wrote nothing would pass that row.
    DWORD kind = 99, outs = 0, ins = 0;
    cls->GetClassKind(&kind);
    cls->GetDeviceCounts(&outs, &ins);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(outs, c.outputs);
    EXPECT_EQ(ins, c.inputs);
    // The devices behind the counts: acquiring lists them.
    ASSERT_EQ(cls->AcquireDevices(), S_OK);
    cls->GetDeviceCounts(&outs, &ins);
    EXPECT_EQ(outs, c.outputs);
    cls->ReleaseDevices();
    cls->Release();
  }
}

// A port here is a stereo pair: 6 channels give 3 outputs and 10 give 5. The plain stereo cards
// and the WDM-emulated one are not listed, so two devices remain of five.
TEST_F(ClassTest, MultiPortKindsMakeDevicesFromTheCardTable) {
  Configure(kMixedTable);
  CWaveAudioClass* cls = MakeClass(CreateWaveMultiPortClass);
  ASSERT_NE(cls, nullptr);
  // "Delta 66" says 2 channels; the card table makes it a 6-channel device of 3 ports.
  ASSERT_EQ(cls->Devices().size(), 2u);
  struct Expect {
    const char* name;
    DWORD outputs;
  } expect[] = {{"Delta 66", 3}, {"Big Card", 5}};
  IEnumAudioDevs* e = nullptr;
  ASSERT_EQ(cls->EnumDevices(&e), S_OK);
  for (const auto& x : expect) {
    IAudioDevice* d = nullptr;
    ASSERT_EQ(e->Next(1, &d, nullptr), S_OK);
    WCHAR name[64];
    d->GetDeviceName(name, 64);
    DWORD outs = 0, kind = 0;
    d->GetPortCounts(&outs, nullptr);
    d->GetClassKind(&kind);
    EXPECT_EQ(Utf8(name), x.name);
    EXPECT_EQ(outs, x.outputs);
    EXPECT_EQ(kind, 4u);
    d->Release();
  }
  IAudioDevice* none = nullptr;
  // Starts nonzero so that the 0 checked below proves Next wrote the count at the end of the list.
  ULONG fetched = 7;
  EXPECT_EQ(e->Next(1, &none, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  e->Release();
  // A multi-port class lists no outputs of its own.
  EXPECT_EQ(cls->EnumerateDevices(), E_UNEXPECTED);
  cls->Release();

  CWaveAudioClass* surround = MakeClass(CreateSurroundMapperClass);
  ASSERT_NE(surround, nullptr);
  DWORD kind = 0;
  surround->GetClassKind(&kind);
  EXPECT_EQ(kind, 11u);
  ASSERT_EQ(surround->Devices().size(), 1u);
  surround->Release();
}

TEST_F(ClassTest, WithoutWaveOutOnlyTheMapperIsMadeAndItPlaysIntoTheNullDevice) {
  Configure("[wavein.0]\nname=Mic\n");
  EXPECT_EQ(MakeClass(CreateWaveClassicDriverClass), nullptr);
  EXPECT_EQ(MakeClass(CreateWaveAudio2Class), nullptr);
  EXPECT_EQ(MakeClass(CreateEmulatedWDMWaveClass), nullptr);
  EXPECT_EQ(MakeClass(CreateWaveMultiPortClass), nullptr);
  EXPECT_EQ(MakeClass(CreateSurroundMapperClass), nullptr);
  // Calling the creator directly shows what MakeClass hides: the code is E_OUTOFMEMORY, and the
  // out pointer stays null, so a caller has nothing to release.
  IAudioClass* raw = nullptr;
  EXPECT_EQ(CreateWaveClassicDriverClass(IID_IAudioClass, reinterpret_cast<void**>(&raw)), E_OUTOFMEMORY);
  EXPECT_EQ(raw, nullptr);

  CWaveAudioClass* mapper = MakeClass(CreateSoundMapperClass);
  ASSERT_NE(mapper, nullptr);
  EXPECT_FALSE(mapper->KindFlags() & CWaveAudioClass::kSecondOutput);
  IEnumAudioOut* e = nullptr;
  ASSERT_EQ(mapper->EnumOutputs(&e), S_OK);
  IAudioOut* out = nullptr;
  ASSERT_EQ(e->Next(1, &out, nullptr), S_OK);
  WCHAR name[64];
  out->GetDeviceName(name, 64);
  EXPECT_EQ(Utf8(name), "Null Wave Mapper");
  // The list holds one entry. At the end Next must leave out alone, because the Release below
  // still uses the pointer from the first call.
  EXPECT_EQ(e->Next(1, &out, nullptr), S_FALSE);
  out->Release();
  DWORD outs = 0;
  mapper->GetDeviceCounts(&outs, nullptr);
  EXPECT_EQ(outs, 1u);
  // Releasing the enumerator that acquired the devices releases them once.
  e->Release();
  EXPECT_FALSE(mapper->State() & CWaveAudioClass::kEnumerated);
  mapper->Release();
}

TEST_F(ClassTest, MapperThatFindsDevicesListsTheSecondWaveOutOnTheMapper) {
  Configure("[waveout.0]\nname=Card A\n");
  CWaveAudioClass* mapper = MakeClass(CreateSoundMapperClass);
  ASSERT_NE(mapper, nullptr);
  ASSERT_EQ(mapper->AcquireDevices(), S_OK);
  ASSERT_EQ(mapper->Outputs().size(), 1u);
  DWORD id = 0;
  // Property 0 gives the wave device id. WAVE_MAPPER rather than 0 shows that the output is
  // addressed to the mapper and not to Card A directly.
  mapper->Outputs()[0]->GetProperty(0, &id);
  EXPECT_EQ(id, WAVE_MAPPER);
  EXPECT_NE(dynamic_cast<CWaveAudioOutput2*>(mapper->Outputs()[0]), nullptr);
  // No wave-in device: no record list.
  DWORD ins = 5;
  mapper->GetDeviceCounts(nullptr, &ins);
  EXPECT_EQ(ins, 0u);
  mapper->ReleaseDevices();
  mapper->Release();
}

TEST_F(ClassTest, BufferInfoThreadModeAndLifecycleRules) {
  Configure("[waveout.0]\nname=Card A\n");
  CWaveAudioClass* cls = MakeClass(CreateWaveClassicDriverClass);
  ASSERT_NE(cls, nullptr);
  LONGLONG period = 0;
  DWORD count = 0;
  cls->SetBufferInfo(1000000, 1);
  cls->GetBufferInfo(&period, &count);
  EXPECT_EQ(count, 4u) << "a count below 2 keeps the previous one";
  // Too large a count is cut to the limit instead of being refused: 40 becomes 16, while the
  // period goes in unchanged.
  cls->SetBufferInfo(1000000, 40);
  cls->GetBufferInfo(&period, &count);
  EXPECT_EQ(count, 16u);
  EXPECT_EQ(period, 1000000);
  EXPECT_EQ(cls->SetClassThreadMode(FALSE), S_OK);
  EXPECT_EQ(cls->UsesDeviceThreads(), S_FALSE);
  for (int p : {3, -15}) cls->SetPriority(p);
  EXPECT_EQ(cls->Priority(), -15) << "3 is no allowed priority; -15 is";

  WAVEFORMATEX f = MakePcm(2, 44100, 16);
  // Opening and starting both need the acquired devices, so each refuses before AcquireDevices has
  // run.
  EXPECT_EQ(cls->Open(&f, nullptr, 0), E_UNEXPECTED) << "not enumerated";
  EXPECT_EQ(cls->Start(), E_UNEXPECTED);
  ASSERT_EQ(cls->AcquireDevices(), S_OK);
  ASSERT_EQ(cls->Open(&f, nullptr, 0), S_OK);
  // Releasing while open keeps the devices.
  cls->ReleaseDevices();
  EXPECT_EQ(cls->Outputs().size(), 1u);
  EXPECT_EQ(cls->Start(), S_OK);
  EXPECT_EQ(cls->Stop(), S_OK);
  // The order matters: the list goes away only when ReleaseDevices follows Close, since the
  // earlier release on the open class left it in place and let Start and Stop work.
  cls->Close();
  cls->ReleaseDevices();
  EXPECT_TRUE(cls->Outputs().empty());
  cls->Release();
}

TEST_F(ClassTest, EnumeratorSkipAndNextAtTheEnd) {
  Configure("[waveout.0]\nname=A\n[waveout.1]\nname=B\n[waveout.2]\nname=C\n");
  CWaveAudioClass* cls = MakeClass(CreateWaveClassicDriverClass);
  ASSERT_NE(cls, nullptr);
  IEnumAudioOut* e = nullptr;
  ASSERT_EQ(cls->EnumOutputs(&e), S_OK);
  IAudioOut* outs[3] = {};
  ULONG fetched = 0;  // 0 on entry: no further bound
  ASSERT_EQ(e->Next(3, outs, &fetched), S_OK);
  EXPECT_EQ(fetched, 3u);
  for (auto* o : outs) o->Release();
  EXPECT_EQ(e->Reset(), S_OK);
  // Skipping 3 of 3 items reports the end, yet the following Skip(2) succeeds and Next gives C,
  // the third item. The position after the S_FALSE is therefore the first item, not the end.
  EXPECT_EQ(e->Skip(3), S_FALSE) << "reaching the end";
  EXPECT_EQ(e->Skip(2), S_OK);
  IAudioOut* last = nullptr;
  ASSERT_EQ(e->Next(1, &last, nullptr), S_OK);
  WCHAR name[16];
  last->GetDeviceName(name, 16);
  EXPECT_EQ(Utf8(name), "C");
  last->Release();
  // C was the last item, so the enumerator is already at its end. E_POINTER instead of S_FALSE
  // shows that the argument check comes first.
  EXPECT_EQ(e->Next(2, outs, nullptr), E_POINTER) << "a count above 1 needs the fetched pointer";
  e->Release();
  cls->Release();
}

// The mapping is many to one: MMSYSERR_ERROR reads as a device in use just like
// MMSYSERR_ALLOCATED, so the wave code cannot be recovered from the HRESULT.
TEST(WaveFunctions, ResultsMapToTheLibrarysCodes) {
  const struct {
    MMRESULT mm;
    HRESULT hr;
  } table[] = {
      {MMSYSERR_NOERROR, S_OK},
      {MMSYSERR_ERROR, QK_E_DEVICEINUSE},
      {MMSYSERR_ALLOCATED, QK_E_DEVICEINUSE},
      {MMSYSERR_BADDEVICEID, QK_E_BADDEVICE},
      {MMSYSERR_NODRIVER, QK_E_NODEVICE},
      {MMSYSERR_NOMEM, E_OUTOFMEMORY},
      {MMSYSERR_NOTSUPPORTED, QK_E_UNSUPPORTEDMEDIATYPE},
      {WAVERR_BADFORMAT, QK_E_UNSUPPORTEDMEDIATYPE},
      {MMSYSERR_INVALPARAM, E_UNEXPECTED},
      {WAVERR_STILLPLAYING, E_UNEXPECTED},
  };
  for (const auto& t : table) EXPECT_EQ(WaveMMResultToHResult(t.mm), t.hr) << t.mm;
}

// Used as a printf format, %s and %d in a device name would read arguments that were not passed
// and %n would write through one, so the name has to come out letter for letter.
TEST(WaveFunctions, ADeviceNameIsAnArgumentOfTheDetailLineNeverItsFormat) {
  QkErrorHandler_DetailsInit();
  EXPECT_EQ(WaveReportPlaybackError(MMSYSERR_ALLOCATED, u"Evil %s %n %d"), QK_E_DEVICEINUSE);
  DWORD last = 0, lines = 0, owner = 0;
  LPCWSTR details = QkErrorHandler_DetailsInfo(&last, &lines, &owner);
  ASSERT_NE(details, nullptr);
  EXPECT_NE(Utf8(details).find("The playback device Evil %s %n %d is in use by another application."),
            std::string::npos)
      << Utf8(details);
  QkErrorHandler_DetailsInit();
}

}  // namespace

namespace {

TEST_F(ClassTest, AMapperMadeWithoutDevicesThatFindsThemLaterListsAWaveOutput) {
  Configure("[wavein.0]\nname=Mic\n");
  CWaveAudioClass* mapper = MakeClass(CreateSoundMapperClass);
  ASSERT_NE(mapper, nullptr);
  // Swaps the table while the mapper exists but has acquired nothing, so its creation saw no
  // wave-out device and AcquireDevices is the first call to meet Card A.
  Configure("[waveout.0]\nname=Card A\n[wavein.0]\nname=Mic\n");
  ASSERT_EQ(mapper->AcquireDevices(), S_OK);
  ASSERT_EQ(mapper->Outputs().size(), 1u);
  auto* out = dynamic_cast<CWaveAudioOutput*>(mapper->Outputs()[0]);
  ASSERT_NE(out, nullptr);
  // The first cast alone would not rule out the null device if that class derives from
  // CWaveAudioOutput, hence the second one.
  EXPECT_EQ(dynamic_cast<CNullAudioOutput*>(out), nullptr);
  DWORD id = 0;
  out->GetProperty(0, &id);
  EXPECT_EQ(id, WAVE_MAPPER);
  mapper->ReleaseDevices();
  mapper->Release();
}

}  // namespace

namespace {

// A host that holds a device longer than its class: the device no longer reaches the class
// (whose name its label was) once the class is gone; its own names stay.
TEST_F(ClassTest, ADeviceHeldPastItsClassDoesNotReachTheClass) {
  Configure("[waveout.0]\nname=Card A\n[wavein.0]\nname=Card A In\n");
  CWaveAudioClass* cls = MakeClass(CreateSoundMapperClass);  // the second wave-out form, named
  ASSERT_NE(cls, nullptr);
  ASSERT_EQ(cls->AcquireDevices(), S_OK);
  ASSERT_FALSE(cls->Outputs().empty());
  ASSERT_FALSE(cls->Inputs().empty());
  IAudioOut* out = cls->Outputs()[0];
  IAudioIn* in = cls->Inputs()[0];
  ASSERT_NE(dynamic_cast<CWaveAudioOutput2*>(out), nullptr);
  // Taken before ReleaseDevices, which drops the class's references; without these two the devices
  // could be gone when they are used below.
  out->AddRef();
  in->AddRef();
  WCHAR label[64] = {};
  ASSERT_EQ(in->GetLabel(label, 64), S_OK);
  EXPECT_NE(label[0], 0) << "the class names the input's label";
  cls->ReleaseDevices();
  cls->Release();

  // label still holds the text read earlier, so the empty string checked next must have been
  // written by this call.
  EXPECT_EQ(in->GetLabel(label, 64), S_OK);
  EXPECT_EQ(Utf8(label), "") << "the label came from a class that is gone";
  WCHAR name[64] = {};
  EXPECT_EQ(out->GetDeviceName(name, 64), S_OK);
  EXPECT_NE(Utf8(name), "");
  // A count of 0 proves that the class gave up its own references and the test held the last ones.
  EXPECT_EQ(in->Release(), 0u);
  EXPECT_EQ(out->Release(), 0u);
}

}  // namespace
