// The hardware bus: its playback device's sequence and messages, the carry and mix buffers with
// their diagnostics, the format check, inputs and preparation, the transport lifecycle's order over
// a chain of busses, rate changes at the pending device frame and the play position.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/qkerrorhandler.h"
#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"
#include "fake_devices.h"

namespace {

// A playback device whose played-frame count, cue answer and asked formats the test controls.
class ScriptedOut : public FakeAudioOut {
 public:
  using FakeAudioOut::FakeAudioOut;
  ULONGLONG played = 0;
  // Counts the questions put to the device, which lets a test prove that a position came from the
  // bus's cache.
  int playedQueries = 0;
  HRESULT cueAnswer = S_OK;
  std::vector<WAVEFORMATEX> asked;
  STDMETHOD(GetPlayedFrames)(ULONGLONG* f) override {
    ++playedQueries;
    if (f) *f = played;
    return S_OK;
  }
  STDMETHOD(IsFormatSupported)(const WAVEFORMATEX* f) override {
    // Copied before the base class judges it, so formats the device refuses are listed too.
    asked.push_back(*f);
    return FakeAudioOut::IsFormatSupported(f);
  }
  STDMETHOD(Cue)() override {
    // The base call puts the cue into the call recorder; its own result gives way to the scripted
    // answer.
    FakeAudioOut::Cue();
    return cueAnswer;
  }
};

// Calls with tag 3 ask for IEEE float samples. Frame size and byte rate are derived, so 2 channels
// of 16 bits at 96000 Hz give 4 and 384000.
WAVEFORMATEX Pcm(DWORD rate, WORD channels, WORD bits, WORD tag = WAVE_FORMAT_PCM) {
  WAVEFORMATEX f{};
  f.wFormatTag = tag;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = bits;
  f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  f.nAvgBytesPerSec = f.nBlockAlign * rate;
  return f;
}

// Keeps the low byte of each character, enough for the ASCII device names used here. A null string
// gives an empty one.
std::string Narrow(LPCWSTR s) {
  std::string out;
  for (; s && *s; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

// Returns the text gathered since the last QkErrorHandler_DetailsInit, so a test that expects
// exact or empty text has to reset it first. The three output values are required by the call and
// ignored.
std::string Details() {
  DWORD last = 0, lines = 0, owner = 0;
  return Narrow(QkErrorHandler_DetailsInfo(&last, &lines, &owner));
}

// Records, for the lifecycle order, whether the bus this one routes to had already acted.
class OrderBus : public CQKVMixerIn {
 public:
  OrderBus(CQKMixer* m, EBUSTYPE kind, std::string name, std::vector<std::string>* log)
      : CQKVMixerIn(m, kind, 100), m_name(std::move(name)), m_log(log) {}
  // Logged after the base call, by which time the inputs have been activated, so the leaf's entry
  // comes first. Start works the same way.
  STDMETHOD(Activate)() override {
    HRESULT hr = CQKVMixerIn::Activate();
    m_log->push_back("activated " + m_name + Parent(QKBUS_ACTIVE));
    return hr;
  }
  // Logged before the base call, which passes the stop on to the inputs, so the entry nearest the
  // root comes first. The target must have dropped its started flag by now, or the entry gets a
  // suffix.
  STDMETHOD(Stop)() override {
    m_log->push_back("stop " + m_name + Parent(QKBUS_STARTED));
    return CQKVMixerIn::Stop();
  }
  STDMETHOD(Start)(LONGLONG position, DWORD arg) override {
    HRESULT hr = CQKVMixerIn::Start(position, arg);
    m_log->push_back("started " + m_name + Parent(QKBUS_STARTED));
    return hr;
  }

 private:
  // Adds a suffix when the routed-to bus already has the given flag. The expected entries have
  // none, so a bus acting in the wrong order fails the comparison even if the names line up.
  // Without a target the result is empty.
  std::string Parent(DWORD bit) const {
    auto* t = static_cast<CQKBaseMixerIn*>(RouteTarget());
    return t && (t->Flags() & bit) ? " (target already)" : "";
  }
  std::string m_name;
  std::vector<std::string>* m_log;
};

class HwBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two output devices give the mixer two hardware busses of its own; the fixture's bus with the
    // ScriptedOut comes in addition and is not in the mixer's list.
    cls = std::make_unique<FakeAudioClass>(&rec, 2, 0);
    mixer = CQKMixer::CQKMixerShared(nullptr, cls.get());
    ASSERT_EQ(mixer->QueryInterface(IID_IQKMixer, reinterpret_cast<void**>(&itf)), S_OK);
    ASSERT_EQ(mixer->Init(MIXERTYPE_STEREO, 2, 1), S_OK);
    mixer->SetBufferLayout(1000000, 2);  // 100 ms in two buffers
    out = std::make_unique<ScriptedOut>(&rec, u"Speakers");
    bus = new CQKMixerIn(mixer, 7);
    // A new bus starts without a counted reference. This one is what TearDown's Release brings to
    // 0, and the busses made inside the tests follow the same pattern.
    bus->AddRef();
    ASSERT_EQ(bus->AttachDevice(out.get()), S_OK);
    QkErrorHandler_DetailsInit();
  }
  // The bus goes first, as it refers to both the device and the mixer. Only after that can the
  // device's count be back at 1 and the mixer's last reference be released.
  void TearDown() override {
    if (bus) {
      EXPECT_EQ(bus->Release(), 0u);
    }
    EXPECT_EQ(out->Refs(), 1u);
    if (itf) {
      EXPECT_EQ(itf->Release(), 0u);
    }
  }
  // The recorder is shared with the audio class, so calls that do not name this fixture's device
  // are dropped.
  std::vector<std::string> Calls() {
    std::vector<std::string> c;
    for (auto& s : rec.Calls())
      if (s.find("Speakers") != std::string::npos) c.push_back(s);
    return c;
  }
  // Sets or clears the mixer's run bit directly. The device callback fills buffers only while it
  // is set, so tests can open and close that gate without preparing the whole mixer.
  void SetBussesPrepared(bool on) {
    if (on)
      mixer->State().run.fetch_or(QKRUN_BUSSES_PREPARED);
    else
      mixer->State().run.fetch_and(~QKRUN_BUSSES_PREPARED);
  }

  CallRecorder rec;
  std::unique_ptr<FakeAudioClass> cls;
  std::unique_ptr<ScriptedOut> out;
  CQKMixer* mixer = nullptr;
  IQKMixer* itf = nullptr;
  CQKMixerIn* bus = nullptr;
};

TEST_F(HwBusTest, DeviceOpensOnceAndWalksCueStartStopClose) {
  WAVEFORMATEX f = Pcm(44100, 2, 16);
  ASSERT_EQ(bus->Prepare(&f, 0), S_OK);
  ASSERT_EQ(bus->OpenPlaybackDevice(0), S_OK);
  EXPECT_EQ(bus->OpenPlaybackDevice(1), S_OK);  // open already: nothing asked of the device
  EXPECT_EQ(bus->CueDevice(), S_OK);
  EXPECT_EQ(bus->CueDevice(), S_OK);  // cued already
  EXPECT_EQ(bus->StartDevice(), S_OK);
  EXPECT_TRUE(bus->DeviceRunning());
  // A reset from the device: the next cue asks the device again.
  EXPECT_EQ(CQKMixerIn::PlaybackDeviceCallback(out.get(), 5, reinterpret_cast<ULONGLONG>(bus), 0, nullptr, 0, 0, 0), 0);
  // Message 5 has dropped the cued state, so the next CueDevice goes to the device instead of
  // returning early.
  EXPECT_FALSE(bus->DeviceCued());
  EXPECT_EQ(bus->CueDevice(), S_OK);
  EXPECT_EQ(bus->StopDevice(), S_OK);
  EXPECT_FALSE(bus->DeviceRunning() || bus->DeviceCued());
  EXPECT_EQ(bus->ClosePlaybackDevice(0), S_OK);
  EXPECT_FALSE(bus->DeviceOpen());
  EXPECT_EQ(bus->CarryBuffer(), nullptr);
  // CueDevice was called three times but two cues are expected: the repeat was absorbed and the
  // one after the reset was not. The second open left no entry either.
  std::vector<std::string> want = {"out.Open(Speakers)", "out.Cue(Speakers)",  "out.Start(Speakers)",
                                   "out.Cue(Speakers)",  "out.Stop(Speakers)", "out.Close(Speakers)"};
  EXPECT_EQ(Calls(), want);
  EXPECT_EQ(out->format.nSamplesPerSec, 44100u);  // the mixer's device format
}

TEST_F(HwBusTest, CarryBufferHoldsTwoBlocksAndASilentFrame) {
  // 512 block frames at 48 kHz in two buffers; the device plays 16-bit stereo.
  mixer->SetBufferLayout(213333, 2);
  WAVEFORMATEX f = Pcm(48000, 2, 32, 3);
  ASSERT_EQ(bus->Prepare(&f, 0), S_OK);
  // 21.3333 ms at 48 kHz is 1023.998 frames, half of which is 511.9992. The expected 512 shows
  // that the block size is rounded, not cut off.
  ASSERT_EQ(bus->GetBlockSize(), 512u);
  ASSERT_EQ(bus->OpenPlaybackDevice(0), S_OK);
  EXPECT_EQ(bus->CarryCapacity(), 1024u);
  // 1024 frames for two blocks plus one extra frame, at 4 bytes each, and 15 spare bytes that let
  // the start be moved up to a 16-byte boundary: 4115 in all. The extra frame lies in front, so
  // the carry area begins 4 bytes in.
  EXPECT_EQ(bus->CarryBytes(), 1025u * 4 + 15);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(bus->CarryBuffer()) % 16, 0u);
  EXPECT_EQ(bus->CarryFrame(), bus->CarryBuffer() + 4);
  EXPECT_EQ(bus->ClosePlaybackDevice(0), S_OK);
  // Opened before it has a block size: no carry frame to write outside the block.
  ASSERT_EQ(bus->Unprepare(), S_OK);
  ASSERT_EQ(bus->OpenPlaybackDevice(0), S_OK);
  EXPECT_EQ(bus->CarryCapacity(), 0u);
  EXPECT_EQ(bus->CarryFrame(), nullptr);
  // Start and Stop have to work with no carry area at all, since its capacity is 0 here.
  ASSERT_EQ(bus->Start(0, 0), S_OK);
  EXPECT_EQ(bus->Stop(), S_OK);
  EXPECT_EQ(bus->ClosePlaybackDevice(0), S_OK);
}

TEST_F(HwBusTest, MixBufferSizesAndDiagnostics) {
  struct Case {
    LONGLONG period;
    DWORD count, mode, rate;
    HRESULT result;
    DWORD frames;
    SIZE_T bytes;
    const char* detail;
  };
  // A period of 1000000 is 100 ms. In mode 0 it is shared among the buffers: 4800 frames at 48 kHz
  // over 2 buffers give 2400. Mode 1 takes it whole, 4410 frames at 44.1 kHz. A count of 0 is
  // refused, and so is a period of 100, which is 0.48 of a frame and leaves a block of none.
  const Case cases[] = {
      {1000000, 2, 0, 48000, S_OK, 2400, (2400 + 500 + 2400) * 4 + 15, nullptr},
      {1000000, 2, 1, 44100, S_OK, 4410, (4410 + 500 + 4410) * 4 + 15, nullptr},
      {1000000, 0, 0, 48000, E_UNEXPECTED, 0, 0, "AllocateMixBuffer(Speakers) : pAudioOut has 0 buffers allocated!"},
      {100, 2, 0, 48000, E_UNEXPECTED, 0, 0, "AllocateMixBuffer(Speakers) : m_wfxPrepared.nSamplesPerSec is 48000!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.period * 10 + c.count);
    QkErrorHandler_DetailsInit();
    mixer->SetBufferLayout(c.period, c.count);
    WAVEFORMATEX f = Pcm(c.rate, 2, 16);
    EXPECT_EQ(bus->Prepare(&f, c.mode), c.result);
    EXPECT_EQ(bus->GetBlockSize(), c.frames);
    EXPECT_EQ(bus->MixBytes(), c.bytes);
    if (c.detail) {
      EXPECT_NE(Details().find(c.detail), std::string::npos) << Details();
      EXPECT_FALSE(bus->Flags() & QKBUS_PREPARED);
    } else {
      // The buffer holds one block, a second block and then 500 spare frames. For 2400 frames that
      // is 5300 x 4 + 15 = 21215 bytes, the 15 being room for alignment.
      EXPECT_EQ(bus->SecondRegion(), bus->MixBuffer() + c.frames * 4);
      EXPECT_EQ(bus->SpareRegion(), bus->SecondRegion() + c.frames * 4);
    }
    // Must succeed after a refused Prepare as well, so that the next case starts from an
    // unprepared bus.
    EXPECT_EQ(bus->Unprepare(), S_OK);
  }
}

TEST_F(HwBusTest, FormatCheckAsksTheDeviceInItsOwnTerms) {
  WAVEFORMATEX f = Pcm(96000, 2, 32, 3);
  EXPECT_EQ(bus->CheckFormat(&f, 1), S_OK);  // asked as 16-bit PCM, which the device plays
  ASSERT_EQ(out->asked.size(), 1u);
  EXPECT_EQ(out->asked[0].wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(out->asked[0].wBitsPerSample, 16);
  EXPECT_EQ(out->asked[0].nBlockAlign, 4);
  EXPECT_EQ(out->asked[0].nAvgBytesPerSec, 384000u);

  WAVEFORMATEX unpacked = Pcm(48000, 2, 16, 0xFE00);
  EXPECT_EQ(bus->CheckFormat(&unpacked, 1), S_OK);
  EXPECT_EQ(out->asked.back().wFormatTag, WAVE_FORMAT_PCM);
  // The tag was changed to PCM only in what the device was asked; the caller's structure keeps its
  // own.
  EXPECT_EQ(unpacked.wFormatTag, 0xFE00);

  // A refused PCM format names the device in the details; a '%' in a device name stays text.
  WAVEFORMATEX pcm24 = Pcm(44100, 2, 24);
  // The second argument decides whether a refusal is written to the details; the answer is S_FALSE
  // either way.
  EXPECT_EQ(bus->CheckFormat(&pcm24, 0), S_FALSE);
  EXPECT_EQ(Details(), "");
  EXPECT_EQ(bus->CheckFormat(&pcm24, 1), S_FALSE);
  EXPECT_NE(Details().find("Speakers does not support 44100 Hz at 24 bits."), std::string::npos) << Details();
  ScriptedOut odd(&rec, u"Odd %s%n");
  CQKMixerIn* other = new CQKMixerIn(mixer, 8);
  other->AddRef();
  other->AttachDevice(&odd);
  QkErrorHandler_DetailsInit();
  EXPECT_EQ(other->CheckFormat(&pcm24, 1), S_FALSE);
  EXPECT_NE(Details().find("Odd %s%n does not support"), std::string::npos) << Details();
  // The bus must let go of its device before odd, a local object, goes out of scope.
  EXPECT_EQ(other->Release(), 0u);

  // A compressed format is answered with E_FAIL, not with the S_FALSE that a PCM format gets when
  // the device cannot play it.
  WAVEFORMATEX adpcm = Pcm(44100, 2, 4, 2);
  EXPECT_EQ(bus->CheckFormat(&adpcm, 1), E_FAIL);
  // A bus without a device: the calls that need one must fail instead of reaching through a null
  // pointer.
  CQKMixerIn* bare = new CQKMixerIn(mixer, 9);
  bare->AddRef();
  EXPECT_EQ(bare->CheckFormat(&f, 1), E_UNEXPECTED);
  LONGLONG v = 0;
  EXPECT_EQ(bare->GetPlayPositionFrames(&v), E_UNEXPECTED);
  EXPECT_EQ(bare->GetPlayPosition(&v), E_UNEXPECTED);
  EXPECT_EQ(bare->GetDeviceStatistic(&v, 16, E_FAIL), E_UNEXPECTED);
  EXPECT_EQ(bare->AttachDevice(nullptr), E_UNEXPECTED);
  // Starts as a non-null dummy so that the check below proves the output is cleared on failure.
  IUnknown* dev = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(bare->GetPlaybackDevice(&dev), E_FAIL);
  EXPECT_EQ(dev, nullptr);
  EXPECT_EQ(bare->Release(), 0u);
}

TEST_F(HwBusTest, DeviceMessagesAndBufferRequests) {
  WAVEFORMATEX f = Pcm(44100, 2, 16);
  ASSERT_EQ(bus->Prepare(&f, 0), S_OK);
  ASSERT_EQ(bus->OpenPlaybackDevice(0), S_OK);
  // 64 samples are 32 stereo frames, the count passed with each message. The value 123 shows
  // whether a request wrote to the buffer: it stays when the answer is 0 and becomes silence when
  // 32 frames are delivered.
  std::vector<int16_t> buffer(64, 123);
  auto send = [&](DWORD message) {
    return CQKMixerIn::PlaybackDeviceCallback(out.get(), message, reinterpret_cast<ULONGLONG>(bus), 0,
                                              buffer.data(), 32, 32, 0);
  };
  for (DWORD m : {0u, 1u, 955u, 956u, 0x8000u}) EXPECT_EQ(send(m), 1) << m;
  for (DWORD m : {3u, 4u, 7u, 960u}) EXPECT_EQ(send(m), 0) << m;
  // Busses not prepared: nothing filled.
  EXPECT_EQ(send(0x8002), 0);
  EXPECT_EQ(buffer[0], 123);
  SetBussesPrepared(true);
  EXPECT_EQ(send(0x8002), 32);
  EXPECT_EQ(buffer[0], 0);
  SetBussesPrepared(false);
  bus->ClosePlaybackDevice(0);
}

TEST_F(HwBusTest, RemovingOneInputKeepsTheBusPreparedForTheOthers) {
  WAVEFORMATEX f = Pcm(48000, 2, 32, 3);
  CQKVMixerIn* a = new CQKVMixerIn(mixer, BUSTYPE_MAIN, 101);
  CQKVMixerIn* b = new CQKVMixerIn(mixer, BUSTYPE_MAIN, 102);
  a->AddRef();
  b->AddRef();
  // Nobody calls Prepare in this test; adding the first input with its format is what prepares the
  // bus.
  ASSERT_EQ(bus->AddInputBus(a, &f, 3, 0), S_OK);
  ASSERT_EQ(bus->AddInputBus(b, &f, 3, 0), S_OK);
  EXPECT_TRUE(bus->Flags() & QKBUS_PREPARED);
  EXPECT_EQ(bus->InputListCount(), 2);
  EXPECT_EQ(bus->RemoveInputBus(a), S_OK);
  EXPECT_TRUE(bus->Flags() & QKBUS_PREPARED);  // b still routes here
  EXPECT_NE(bus->MixBuffer(), nullptr);
  // The last input takes the preparation and the mix buffer with it. Adding one again below must
  // build them anew.
  EXPECT_EQ(bus->RemoveInputBus(b), S_OK);
  EXPECT_FALSE(bus->Flags() & QKBUS_PREPARED);
  EXPECT_EQ(bus->MixBuffer(), nullptr);
  EXPECT_EQ(bus->AddInputBus(a, &f, 3, 0), S_OK);
  EXPECT_TRUE(bus->Flags() & QKBUS_PREPARED);
  EXPECT_EQ(bus->RemoveInputBus(a), S_OK);
  EXPECT_EQ(a->Release(), 0u);
  EXPECT_EQ(b->Release(), 0u);
}

TEST_F(HwBusTest, SelfManagedBusKeepsItsDeviceAcrossDeactivation) {
  DWORD on = 1;
  // With this property set, Prepare opens the device and Unprepare closes it, which is why no call
  // to OpenPlaybackDevice appears. Deactivating in between must not close it.
  EXPECT_EQ(bus->SetPropertyEx(130, &on), S_OK);
  WAVEFORMATEX f = Pcm(44100, 2, 16);
  ASSERT_EQ(bus->Prepare(&f, 0), S_OK);
  EXPECT_TRUE(bus->DeviceOpen());
  ASSERT_EQ(bus->Activate(), S_OK);
  ASSERT_EQ(bus->Deactivate(), S_OK);
  EXPECT_TRUE(bus->DeviceOpen());
  EXPECT_EQ(bus->Unprepare(), S_OK);
  EXPECT_FALSE(bus->DeviceOpen());
}

// input -> bus -> master -> hardware bus: what starts acts from the leaf, what stops from the root.
TEST_F(HwBusTest, LifecycleRunsLeafFirstAndRootFirst) {
  std::vector<std::string> log;
  WAVEFORMATEX f = Pcm(48000, 2, 32, 3);
  auto* master = new OrderBus(mixer, BUSTYPE_MASTER, "master", &log);
  auto* mid = new OrderBus(mixer, BUSTYPE_MAIN, "bus", &log);
  auto* leaf = new OrderBus(mixer, BUSTYPE_MAIN, "input", &log);
  for (CQKVMixerIn* b : {static_cast<CQKVMixerIn*>(master), static_cast<CQKVMixerIn*>(mid),
                         static_cast<CQKVMixerIn*>(leaf)})
    b->AddRef();
  master->SetRouteTarget(bus);
  mid->SetRouteTarget(master);
  leaf->SetRouteTarget(mid);
  // Only the leaf is prepared. The request travels along the routes, so the hardware bus at the
  // far end must be prepared as well.
  ASSERT_EQ(leaf->Prepare(&f, 0), S_OK);
  ASSERT_TRUE(bus->Flags() & QKBUS_PREPARED);

  // From here on the calls go to the hardware bus alone and reach the other three through its
  // inputs, the opposite way from Prepare.
  ASSERT_EQ(bus->Activate(), S_OK);
  ASSERT_EQ(bus->Cue(0), S_OK);
  ASSERT_EQ(bus->Start(0, 0), S_OK);
  EXPECT_EQ(bus->Start(0, 0), S_OK);  // started: the inputs are not asked again
  ASSERT_EQ(bus->Stop(), S_OK);
  std::vector<std::string> want = {"activated input", "activated bus", "activated master",
                                   "started input",   "started bus",   "started master",
                                   "stop master",     "stop bus",      "stop input"};
  EXPECT_EQ(log, want);
  for (CQKBaseMixerIn* b : {static_cast<CQKBaseMixerIn*>(master), static_cast<CQKBaseMixerIn*>(leaf)}) {
    // Stop ends the started and the cued state but leaves the chain active, so it can be cued
    // again without another Activate.
    EXPECT_TRUE(b->Flags() & QKBUS_ACTIVE);
    EXPECT_FALSE(b->Flags() & (QKBUS_STARTED | QKBUS_CUED));
  }
  ASSERT_EQ(bus->Deactivate(), S_OK);
  EXPECT_FALSE(leaf->Flags() & QKBUS_ACTIVE);
  // Taken down from the leaf towards the root. The hardware bus drops its preparation once master,
  // its one input, is unprepared.
  ASSERT_EQ(leaf->Unprepare(), S_OK);
  ASSERT_EQ(mid->Unprepare(), S_OK);
  ASSERT_EQ(master->Unprepare(), S_OK);
  EXPECT_FALSE(bus->Flags() & QKBUS_PREPARED);
  for (CQKVMixerIn* b : {static_cast<CQKVMixerIn*>(leaf), static_cast<CQKVMixerIn*>(mid),
                         static_cast<CQKVMixerIn*>(master)})
    EXPECT_EQ(b->Release(), 0u);
}

TEST_F(HwBusTest, VirtualBusCueRoundsAndUpdatePositionReachesInputs) {
  WAVEFORMATEX f = Pcm(48000, 2, 32, 3);
  CQKVMixerIn* top = new CQKVMixerIn(mixer, BUSTYPE_MASTER, 110);
  CQKVMixerIn* in = new CQKVMixerIn(mixer, BUSTYPE_MAIN, 111);
  top->AddRef();
  in->AddRef();
  top->SetRouteTarget(bus);
  in->SetRouteTarget(top);
  ASSERT_EQ(in->Prepare(&f, 0), S_OK);
  ASSERT_EQ(top->Cue(-10000), S_OK);  // 1 ms before zero
  // -10000 units of 100 ns are -1 ms, and 48 frames a millisecond give -48. The sign survives the
  // rounding, and the input is cued to the same frame.
  EXPECT_EQ(top->Positions().position, -48);
  EXPECT_EQ(in->Positions().position, -48);
  EXPECT_EQ(top->Stop(), S_OK);  // cued, never started: the cue is undone
  EXPECT_FALSE(top->Flags() & QKBUS_CUED);
  ASSERT_EQ(top->Activate(), S_OK);
  EXPECT_EQ(top->UpdatePosition(-1, -1, nullptr), S_FALSE);
  EXPECT_EQ(top->UpdatePosition(10000000, -1, nullptr), S_FALSE);
  // The 1 s given to the bus above arrives at its input as 48000 frames.
  EXPECT_EQ(in->Positions().counters[4][6], 48000);
  // From the hardware bus: the end becomes its length, the position its anchor.
  ASSERT_EQ(bus->Activate(), S_OK);
  // Moves the device's frame count away from 0, so that the anchor's device frame can be seen to
  // come from it.
  bus->AddDeviceSamples(300);
  // 2 s become 96000 frames and 3 s become 144000. The position is tied to device frame 300, from
  // which later play positions are counted, and it is passed on to the inputs through top.
  EXPECT_EQ(bus->UpdatePosition(20000000, 30000000, nullptr), S_FALSE);
  LONGLONG length = 0;
  bus->GetLength(&length);
  EXPECT_EQ(length, 30000000);
  EXPECT_EQ(bus->LengthFrames(), 144000);
  EXPECT_EQ(bus->AnchorPosition(), 96000);
  EXPECT_EQ(bus->AnchorDeviceFrame(), 300);
  EXPECT_EQ(in->Positions().counters[0][0], 96000);
  ASSERT_EQ(bus->Deactivate(), S_OK);
  ASSERT_EQ(in->Unprepare(), S_OK);
  ASSERT_EQ(top->Unprepare(), S_OK);
  EXPECT_EQ(in->Release(), 0u);
  EXPECT_EQ(top->Release(), 0u);
}

TEST_F(HwBusTest, RateAndDirectionAreStoredWhileInactiveAndRequestedWhileActive) {
  WAVEFORMATEX f = Pcm(48000, 2, 32, 3);
  ASSERT_EQ(bus->Prepare(&f, 0), S_OK);
  // The sign is split off: a rate of 1.0 is stored with the reverse flag beside it, and
  // GetDeviceRate joins them again to -1.0.
  EXPECT_EQ(bus->SetRate(-1.0), S_OK);
  double r = 0;
  DWORD rev = 0;
  bus->GetRate(&r);
  bus->GetReverse(&rev);
  EXPECT_EQ(r, 1.0);
  EXPECT_EQ(rev, 1u);
  double deviceRate = 0;
  bus->GetDeviceRate(&deviceRate);
  EXPECT_EQ(deviceRate, -1.0);
  EXPECT_EQ(bus->SetRate(1.0), S_OK);
  EXPECT_FALSE(bus->RateChangeRequested());

  ASSERT_EQ(bus->Activate(), S_OK);
  // On an active bus the current rate and direction stay as they are. The 2.0 waits as the
  // requested rate and the direction as a flag, until a scheduled change is applied.
  EXPECT_EQ(bus->SetRate(-2.0), S_OK);
  bus->GetRate(&r);
  bus->GetReverse(&rev);
  EXPECT_EQ(r, 1.0);
  EXPECT_EQ(rev, 0u);
  EXPECT_EQ(bus->RequestedRate(), 2.0);
  EXPECT_TRUE(bus->RateChangeRequested());
  EXPECT_TRUE(bus->Flags() & QKBUS_REQ_REVERSE);
}

TEST_F(HwBusTest, RateChangeAppliesAtThePendingDeviceFrame) {
  WAVEFORMATEX f = Pcm(48000, 2, 32, 3);
  ASSERT_EQ(bus->Prepare(&f, 0), S_OK);
  ASSERT_EQ(bus->Activate(), S_OK);
  ASSERT_EQ(bus->Cue(0), S_OK);
  ASSERT_EQ(bus->Start(0, 0), S_OK);
  bus->SetStartMarker(0);
  EXPECT_EQ(bus->SchedulePendingRateChange(1000, 1000), S_FALSE);  // nothing requested
  ASSERT_EQ(bus->SetRate(2.0), S_OK);
  // Takes the request and ties it to device frame 1000; until that frame has been played the old
  // rate counts.
  ASSERT_EQ(bus->SchedulePendingRateChange(1000, 1000), S_OK);

  out->played = 999;
  LONGLONG pos = 0;
  EXPECT_EQ(bus->GetPlayPositionFrames(&pos), S_FALSE);  // fresh
  EXPECT_EQ(pos, 999);
  double r = 0;
  bus->GetRate(&r);
  EXPECT_EQ(r, 1.0);
  out->played = 1500;
  // Reading the position is what applies the change here, since 1500 lies past the pending frame.
  // The first 1000 frames count at rate 1 and the other 500 at rate 2, which gives 2000, and the
  // anchor moves to frame 1000.
  EXPECT_EQ(bus->GetPlayPositionFrames(&pos), S_FALSE);
  bus->GetRate(&r);
  EXPECT_EQ(r, 2.0);
  EXPECT_EQ(pos, 1000 + 500 * 2);
  EXPECT_EQ(bus->AnchorDeviceFrame(), 1000);
  EXPECT_EQ(bus->ApplyPendingRateChange(5000), S_FALSE);  // applied once
  EXPECT_EQ(bus->Stop(), S_OK);
}

// A device thread takes and applies rate changes while the control thread requests them and reads
// the position: the device side never waits for the bus lock, and both sides agree on one rate.
TEST_F(HwBusTest, RateChangesWhileTheDeviceThreadRuns) {
  WAVEFORMATEX f = Pcm(48000, 2, 16);
  ASSERT_EQ(bus->Prepare(&f, 0), S_OK);
  ASSERT_EQ(bus->OpenPlaybackDevice(0), S_OK);
  ASSERT_EQ(bus->Activate(), S_OK);
  ASSERT_EQ(bus->Cue(0), S_OK);
  ASSERT_EQ(bus->Start(0, 0), S_OK);
  bus->SetStartMarker(0);
  SetBussesPrepared(true);
  out->played = 0;  // the position never reaches a pending frame: only the device thread applies
  std::atomic<bool> stop{false};
  std::atomic<int> applied{0};
  // Each turn adds 64 frames, then schedules and applies a change at that same frame, so a request
  // takes effect in the turn that finds it.
  std::thread device([&] {
    std::vector<int16_t> buffer(2 * 64);
    while (!stop.load()) {
      bus->AddDeviceSamples(64);
      LONGLONG at = bus->DeviceSamples();
      bus->SchedulePendingRateChange(at, at);
      if (bus->ApplyPendingRateChange(at) == S_OK) ++applied;
      CQKMixerIn::PlaybackDeviceCallback(out.get(), 2, reinterpret_cast<ULONGLONG>(bus), 0, buffer.data(), 64, 64, 0);
    }
  });
  LONGLONG pos = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Runs at least 2000 requests and goes on until ten changes were applied; the five seconds keep
  // a stalled device thread from hanging the test.
  for (int i = 0; (i < 2000 || applied.load() < 10) && std::chrono::steady_clock::now() < end; ++i) {
    bus->SetRate(i % 2 ? 2.0 : 1.0);
    // Accepts S_OK and S_FALSE, cached or fresh, because failure codes are negative.
    EXPECT_GE(bus->GetPlayPositionFrames(&pos), S_OK);
  }
  stop.store(true);
  device.join();
  EXPECT_GE(applied.load(), 10);
  double r = 0;
  bus->GetRate(&r);
  // Which request was taken last depends on timing, so either value is right; any other would mean
  // the two sides disagree.
  EXPECT_TRUE(r == 1.0 || r == 2.0);
  SetBussesPrepared(false);
  EXPECT_EQ(bus->Stop(), S_OK);
  EXPECT_EQ(bus->Deactivate(), S_OK);
}

TEST_F(HwBusTest, PlayPositionIsCachedUntilStartedAndFoldsThroughTheRecordRange) {
  WAVEFORMATEX f = Pcm(48000, 2, 32, 3);
  ASSERT_EQ(bus->Prepare(&f, 0), S_OK);
  ASSERT_EQ(bus->Activate(), S_OK);
  ASSERT_EQ(bus->Cue(10000000), S_OK);  // 1 s
  LONGLONG pos = 0;
  EXPECT_EQ(bus->GetPlayPositionFrames(&pos), S_OK);  // cached, the device is not asked
  EXPECT_EQ(pos, 48000);
  EXPECT_EQ(out->playedQueries, 0);
  LONGLONG t = 0;
  EXPECT_EQ(bus->GetPlayPosition(&t), S_OK);
  EXPECT_EQ(t, 10000000);

  ASSERT_EQ(bus->Start(0, 0), S_OK);
  EXPECT_EQ(bus->GetPlayPositionFrames(&pos), S_OK);  // no start marker yet
  EXPECT_EQ(out->playedQueries, 0);
  // Device frames are counted from this marker on: 2600 played frames below mean 2500 since the
  // start.
  bus->SetStartMarker(100);
  // The record range in frames (form 2 in the record's mode word), set while nothing plays.
  _tag_looppoint range{};
  // The times are set to -1 and the range is given in frames alone, with the 2 written behind the
  // reserved bytes saying so.
  range.rtStart = range.rtLength = -1;
  range.llStartFrames = 48000;
  range.llLengthFrames = 1000;
  range.bEnabled = 1;
  const DWORD frameForm = 2;
  std::memcpy(range.abReserved + 8, &frameForm, 4);
  ASSERT_EQ(mixer->SetRecordRange(-1, 2, &range), S_OK);
  out->played = 100 + 2500;  // 2,500 frames on from 48,000: past the loop's end
  EXPECT_EQ(bus->GetPlayPositionFrames(&pos), S_FALSE);
  // 48000 + 2500 is 50500, past the loop's end at 49000. 2500 modulo the length of 1000 leaves
  // 500, hence 48500. The anchor goes back to the loop's start, at the device frame where this
  // pass began, 2500 - 500 = 2000.
  EXPECT_EQ(pos, 48500);
  EXPECT_EQ(bus->AnchorPosition(), 48000);
  EXPECT_EQ(bus->AnchorDeviceFrame(), 2500 - 500);
  out->played = 100 + 2700;
  EXPECT_EQ(bus->GetPlayPositionFrames(&pos), S_FALSE);
  // Counted from the moved anchor: 2700 - 2000 = 700 frames into the loop, with no further folding
  // needed.
  EXPECT_EQ(pos, 48700);
  range.bEnabled = 0;
  ASSERT_EQ(mixer->SetRecordRange(-1, 2, &range), S_OK);
  EXPECT_EQ(bus->Stop(), S_OK);
}

TEST_F(HwBusTest, FailingCueClearsTheCueAndIsReturned) {
  WAVEFORMATEX f = Pcm(44100, 2, 16);
  ASSERT_EQ(bus->Prepare(&f, 0), S_OK);
  out->cueAnswer = E_FAIL;
  EXPECT_EQ(bus->Cue(0), E_FAIL);
  EXPECT_FALSE(bus->Flags() & QKBUS_CUED);
  // Start runs into the same cue failure and returns it, and must leave neither the bus nor the
  // device marked as running or cued.
  EXPECT_EQ(bus->Start(0, 0), E_FAIL);
  EXPECT_FALSE(bus->Flags() & QKBUS_STARTED);
  EXPECT_FALSE(bus->DeviceCued());
  out->cueAnswer = S_OK;
  EXPECT_EQ(bus->Stop(), S_OK);  // neither cued nor started: nothing to do
}

TEST_F(HwBusTest, OutputOffsetMovesThePendingCompensation) {
  struct Case {
    DWORD on;
    LONGLONG offset, pending, next, wantPending;
  };
  // With compensation on, the pending amount moves with the offset: 40 + (300 - 100) = 240 and 80
  // - 50 = 30. It stops at 0 where 40 - 50 would go below, and a pending 140, larger than the old
  // offset of 100, stays as it is.
  const Case cases[] = {
      {0, 100, 40, 300, 40},  // not compensating: only the offset moves
      {1, 100, 40, 300, 240}, {1, 100, 40, 50, 0}, {1, 100, 80, 50, 30}, {1, 100, 140, 50, 140},
  };
  for (const Case& c : cases) {
    // Switched off while the starting offset is set, so that this step leaves the pending amount
    // alone. The pending amount is then set directly, and only the last adjustment is under test.
    bus->SetOffsetCompensation(0);
    bus->AdjustOutputOffset(c.offset);
    bus->SetOffsetCompensation(c.on);
    bus->SetPendingOffset(c.pending);
    bus->AdjustOutputOffset(c.next);
    EXPECT_EQ(bus->PendingOffset(), c.wantPending) << c.offset << " " << c.pending << " " << c.next;
    EXPECT_EQ(bus->OutputOffset(), c.next);
  }
}

TEST_F(HwBusTest, PreviewFlagFollowsThePreviewBusRoute) {
  tQKLIST* hw = mixer->HardwareBusses();
  ASSERT_EQ(hw->itemCount, 2);
  auto* first = reinterpret_cast<CQKMixerIn**>(hw->items)[0];
  auto* second = reinterpret_cast<CQKMixerIn**>(hw->items)[1];
  EXPECT_TRUE(first->PreviewFlag());
  EXPECT_FALSE(second->PreviewFlag());
  // Routes the preview bus to the second hardware bus; the flag must leave the first and appear on
  // the second.
  ASSERT_EQ(mixer->PreviewBus()->SetOutputRouting(1, 3), S_OK);
  EXPECT_FALSE(first->PreviewFlag());
  EXPECT_TRUE(second->PreviewFlag());
  // Playback on the bus that carries the preview bus runs the preview bus with it.
  auto* preview = static_cast<CQKBaseMixerIn*>(mixer->PreviewBus());
  // The first bus no longer carries the preview bus, so starting playback on it must leave the
  // preview bus inactive.
  EXPECT_EQ(first->BeginPlayback(), S_OK);
  EXPECT_FALSE(preview->Flags() & QKBUS_ACTIVE);
  EXPECT_EQ(second->BeginPlayback(), S_OK);
  EXPECT_TRUE(preview->Flags() & QKBUS_ACTIVE);
  EXPECT_TRUE(second->Flags() & QKBUS_PLAYBACK);
  EXPECT_EQ(second->EndPlayback(), S_OK);
  EXPECT_FALSE(preview->Flags() & QKBUS_ACTIVE);
  EXPECT_FALSE(second->Flags() & QKBUS_PLAYBACK);
  EXPECT_EQ(first->EndPlayback(), S_OK);
}

TEST_F(HwBusTest, SnapshotsCollectWhatTheBusFeeds) {
  WAVEFORMATEX f = Pcm(48000, 2, 16);
  std::vector<int16_t> block(2 * 64, 7);
  EXPECT_EQ(bus->FeedSnapshots(&f, block.data(), 0, 64), S_FALSE);  // no clients
  tQKSNAPSHOT early, late;
  QkSnapshot_Init(&early);
  QkSnapshot_Init(&late);
  ASSERT_EQ(QkSnapshot_Attach(&early, bus), S_OK);
  EXPECT_EQ(bus->AddSnapshot(&early), S_FALSE);  // there already
  EXPECT_EQ(bus->AddSnapshot(nullptr), S_FALSE);
  ASSERT_EQ(bus->Prepare(&f, 0), S_OK);  // reserves the early record's buffer
  // Attached after Prepare, so it missed the reservation that the early record got. It must still
  // receive the full 64 frames.
  ASSERT_EQ(QkSnapshot_Attach(&late, bus), S_OK);
  EXPECT_EQ(bus->FeedSnapshots(&f, block.data(), 0, 64), S_OK);
  EXPECT_EQ(early.stored, 64u);
  EXPECT_EQ(late.stored, 64u);
  // Index 127 is the right sample of frame 63, the last one fed, so the whole block was copied.
  EXPECT_EQ(reinterpret_cast<int16_t*>(late.pData)[127], 7);
  QkSnapshot_Destroy(&late);
  // Destroying the record has already taken it off the bus, so there is nothing left to remove.
  EXPECT_EQ(bus->RemoveSnapshot(&late), S_FALSE);
  QkSnapshot_Destroy(&early);
  EXPECT_EQ(bus->FeedSnapshots(&f, block.data(), 0, 64), S_FALSE);
}

// ---- the mixer's clocks and loop records ----

TEST_F(HwBusTest, RecordRangeKeepsOneMillisecondAndTakesFramesWhenAsked) {
  mixer->SetMixFormat(Pcm(48000, 2, 16));
  _tag_looppoint r{};
  r.rtStart = 10000000;
  r.llStartFrames = 7;
  // 5000 units are half a millisecond, below the minimum, and are raised to 10000, which is 48
  // frames at 48 kHz. The frame values 7 and 9 are ignored in this first call and count only in
  // the second.
  r.rtLength = 5000;
  r.llLengthFrames = 9;
  r.bEnabled = 1;
  EXPECT_EQ(itf->SetRecordRange(0, 0, &r), S_OK);
  EXPECT_EQ(r.rtLength, 10000);  // raised, and written back
  _tag_looppoint got{};
  EXPECT_EQ(itf->GetRecordRange(&got), S_OK);
  EXPECT_EQ(got.rtLength, 10000);
  EXPECT_EQ(got.llStartFrames, 48000);  // derived from the time fields
  EXPECT_EQ(got.llLengthFrames, 48);
  EXPECT_EQ(got.bEnabled, 1u);

  // Word 48 = 2: the caller's frames stand. A start of -1 keeps the previous start.
  DWORD two = 2;
  std::memcpy(reinterpret_cast<BYTE*>(&r) + 48, &two, 4);
  r.rtStart = -1;
  r.bEnabled = 0xFFFFFFFFu;
  EXPECT_EQ(itf->SetRecordRange(0, 0, &r), S_OK);
  itf->GetRecordRange(&got);
  EXPECT_EQ(got.rtStart, 10000000);
  // With the caller's frames in force, time and frames are kept separately: the start time remains
  // at 1 s while the start frame is now 7.
  EXPECT_EQ(got.llStartFrames, 7);
  EXPECT_EQ(got.llLengthFrames, 9);
  EXPECT_EQ(got.bEnabled, 1u);  // 0xFFFFFFFF leaves it
  EXPECT_EQ(itf->SetRecordRange(0, 0, nullptr), S_FALSE);

  // Positions beyond 32 bits of frames (30 hours at 48 kHz) stay whole.
  _tag_looppoint loop{};
  loop.rtStart = 30LL * 3600 * 10000000;
  loop.rtLength = 10000000;
  loop.bEnabled = 1;
  EXPECT_EQ(itf->SetLoopPoint(0, &loop), S_FALSE);  // S_FALSE also when stored
  EXPECT_EQ(itf->GetLoopPoint(&got), S_OK);
  // 30 x 3600 x 48000 is 5,184,000,000 frames, more than an unsigned 32-bit value can hold, so a
  // cut anywhere in the conversion would show.
  EXPECT_EQ(got.llStartFrames, 30LL * 3600 * 48000);
  EXPECT_EQ(got.llLengthFrames, 48000);
  loop.rtStart = -1;
  loop.rtLength = 20000000;
  EXPECT_EQ(itf->SetLoopPoint(0, &loop), S_FALSE);
  itf->GetLoopPoint(&got);
  // The start of -1 kept the stored one, while the new length of 2 s was taken and converted to
  // 96000 frames.
  EXPECT_EQ(got.rtStart, 30LL * 3600 * 10000000);
  EXPECT_EQ(got.llLengthFrames, 96000);
}

TEST_F(HwBusTest, ClockRateTimerAndCounterConversion) {
  // The mix rate differs from the 48 kHz of the bus prepared below, which shows which of the two a
  // conversion used.
  mixer->SetMixFormat(Pcm(44100, 2, 16));
  double rate = 0;
  // Without a clock the answer is S_FALSE with a usable rate of 1.0, whereas GetClockValue fails
  // and sets its value to -1.
  EXPECT_EQ(itf->GetClockRate(&rate), S_FALSE);  // no clock bus
  EXPECT_EQ(rate, 1.0);
  LONGLONG value = 0;
  EXPECT_EQ(itf->GetClockValue(&value, 16), E_FAIL);
  EXPECT_EQ(value, -1);

  // The first active hardware bus is the clock; its cued position is the clock's time.
  auto* hw0 = reinterpret_cast<CQKMixerIn**>(mixer->HardwareBusses()->items)[0];
  WAVEFORMATEX f = Pcm(48000, 2, 32, 3);
  ASSERT_EQ(hw0->Prepare(&f, 0), S_OK);
  ASSERT_EQ(hw0->Activate(), S_OK);
  ASSERT_EQ(hw0->Cue(25000), S_OK);  // 2.5 ms = 120 frames
  IQKClockInput* timer = nullptr;
  ASSERT_EQ(itf->CreateTimer(&timer), S_OK);
  EXPECT_EQ(mixer->ClockBus(), hw0);
  EXPECT_EQ(timer->IsActive(), S_OK);
  LONGLONG t = 0;
  EXPECT_EQ(timer->GetTime(&t), S_OK);
  EXPECT_EQ(t, 25000);
  DWORD ms = 99;
  EXPECT_EQ(timer->GetTimeMs(&ms), S_OK);
  // 2.5 ms is cut to whole milliseconds, not rounded up to 3.
  EXPECT_EQ(ms, 2u);
  LONGLONG current = 0;
  itf->GetCurrentPosition(&current);
  EXPECT_EQ(current, 25000);
  IQKTimer* plain = nullptr;
  ASSERT_EQ(timer->QueryInterface(IID_IQKTimer, reinterpret_cast<void**>(&plain)), S_OK);
  plain->Release();
  EXPECT_EQ(itf->SetRate(-1.0, 0), S_OK);  // the prepared bus takes it (inactive: stored)
  EXPECT_EQ(itf->GetClockRate(&rate), S_OK);
  EXPECT_EQ(rate, 1.0);  // active: only requested
  EXPECT_EQ(hw0->RequestedRate(), 1.0);
  // The -1.0 was split into a requested rate of 1.0 and this direction flag, both waiting because
  // the bus is active.
  EXPECT_TRUE(hw0->Flags() & QKBUS_REQ_REVERSE);
  // The length goes to the hardware bus as time and is also kept by the mixer in frames: 2 s x
  // 44100 = 88200, where the bus's own rate would have given 96000.
  itf->SetPlayLength(20000000);
  LONGLONG length = 0;
  hw0->GetLength(&length);
  EXPECT_EQ(length, 20000000);
  EXPECT_EQ(mixer->PlayLengthFrames(), 88200);  // at the mix rate (44.1 kHz)
  EXPECT_EQ(timer->Release(), 0u);  // the timer lets the mixer go with it
  ASSERT_EQ(hw0->Deactivate(), S_OK);
  ASSERT_EQ(hw0->Unprepare(), S_OK);

  // Thirty days of a 1 GHz counter in microseconds: the product needs more than 64 bits.
  LARGE_INTEGER freq;
  QueryPerformanceFrequency(&freq);
  // At 1 GHz this is about 2.6 x 10^15 ticks; multiplied by a million before the division it would
  // be far beyond the 9.2 x 10^18 that a LONGLONG holds.
  LONGLONG thirtyDays = freq.QuadPart * 30 * 86400;
  EXPECT_EQ(mixer->CounterToMicroseconds(thirtyDays), 30LL * 86400 * 1000000);
  EXPECT_EQ(mixer->CounterToMicroseconds(freq.QuadPart / 2), 500000);
}

}  // namespace
