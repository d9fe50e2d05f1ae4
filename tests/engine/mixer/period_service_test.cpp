// The device period's own work: busses that no output renders are rendered once per period for
// their record clients (only at rate 1.0), a host transport record updates the record range, and a
// start from a device record of unit 2 puts the started busses at the record's sample position.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "audio/formats/qkaudiocopy.h"
#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"
#include "fake_devices.h"

namespace {

WAVEFORMATEX PsFloat2() {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  f.nChannels = 2;
  f.nSamplesPerSec = 48000;
  f.wBitsPerSample = 32;
  f.nBlockAlign = 8;
  f.nAvgBytesPerSec = 48000 * 8;
  return f;
}

// Every bus's own audio (message 25): its position plus 0.5 on both channels.
LONG PsHost(void*, IQKMixerIn*, DWORD message, const WAVEFORMATEX*, void* buffer, LONGLONG position, DWORD frames,
            double, DWORD, DWORD, tQKDEVTIMEINFO*) {
  if (message != 25) return QKRENDER_NO_AUDIO;
  auto* f = static_cast<float*>(buffer);
  for (DWORD i = 0; i < frames; ++i) f[2 * i] = f[2 * i + 1] = static_cast<float>(position + i) + 0.5f;
  return static_cast<LONG>(frames);
}

struct PsClient {
  std::vector<DWORD> codes;
  std::vector<float> first;
  std::vector<DWORD> frames;
  static LONGLONG Callback(void* record, DWORD code, ULONGLONG context, void*) {
    auto* self = reinterpret_cast<PsClient*>(context);
    auto* r = static_cast<tQKRECORDCLIENT*>(record);
    self->codes.push_back(code);
    self->first.push_back(reinterpret_cast<const float*>(r->pBuffer)[0]);
    self->frames.push_back(r->dwFrames);
    return 0;
  }
};

class PeriodServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mixer = CQKMixer::CQKMixerShared(nullptr, &cls);
    ASSERT_EQ(mixer->QueryInterface(IID_IQKMixer, reinterpret_cast<void**>(&itf)), S_OK);
    ASSERT_EQ(mixer->Init(MIXERTYPE_STEREO, 2, 1), S_OK);
    const WAVEFORMATEX mix = PsFloat2();
    WAVEFORMATEX dev = mix;
    dev.wFormatTag = WAVE_FORMAT_PCM;
    dev.wBitsPerSample = 16;
    dev.nBlockAlign = 4;
    dev.nAvgBytesPerSec = 48000 * 4;
    ASSERT_EQ(itf->SetFormats(&mix, &dev), S_OK);
    mixer->SetBufferLayout(53334, 1);  // 256 frames
    mixer->RenderHooks().host = &PsHost;
    mixer->SetClientCallback(&PsClient::Callback, reinterpret_cast<ULONGLONG>(&client));
  }
  void TearDown() override {
    if (itf) { EXPECT_EQ(itf->Release(), 0u); }
  }
  // An input bus with neither an input port nor a route, prepared and started, with a client buffer.
  CQKVMixerIn* UnroutedInput() {
    IQKMixerIn* b = nullptr;
    EXPECT_EQ(itf->AddInputBus(-2, -1, &b), S_OK);
    if (b == nullptr) return nullptr;
    auto* bus = mixer->VirtualBusOf(b);
    b->Release();
    const WAVEFORMATEX f = PsFloat2();
    EXPECT_EQ(bus->Prepare(&f, 0), S_OK);
    EXPECT_EQ(bus->GetRouteTarget(3), nullptr);
    bus->SetRenderState(QKRS_STARTED | QKRS_CUED, true);
    bus->SetRenderPosition(1000);
    EXPECT_EQ(bus->AllocClientBuffer(bus->GetBlockSize()), S_OK);
    return bus;
  }
  void Period(DWORD flags = 1, void* data = nullptr) {
    mixer->OnPeriodBegin(flags, data);
    mixer->OnPeriodEnd();
  }

  CallRecorder rec;
  FakeAudioClass cls{&rec, 1, 0};
  CQKMixer* mixer = nullptr;
  IQKMixer* itf = nullptr;
  PsClient client;
};

// Recorded audio waiting in an input bus (its pre-roll): frames of value + i on both channels.
void PsPreroll(CQKVMixerIn* bus, float value) {
  tQKPREROLL& p = bus->RecordState().preroll;
  auto* f = reinterpret_cast<float*>(p.data);
  for (DWORD i = 0; i < p.capacity; ++i) f[2 * i] = f[2 * i + 1] = value + static_cast<float>(i);
  p.pending = p.capacity;
  p.readOffset = 0;
  p.active = 1;
}

// Playing: the unrouted input bus renders one block per period (its waiting recorded audio) and
// hands it to its record client (66, 67); monitoring: message 66 only. Nothing without processing,
// at a play rate other than 1.0, or when the block is silent.
TEST_F(PeriodServiceTest, UnroutedBussesRenderForTheirRecordClients) {
  CQKVMixerIn* bus = UnroutedInput();
  ASSERT_NE(bus, nullptr);
  const DWORD block = bus->GetBlockSize();
  ASSERT_GT(block, 0u);
  ASSERT_EQ(bus->AllocPrerollBuffer(block), S_OK);
  mixer->State().run.fetch_or(QKRUN_PROCESSING);
  mixer->State().mode.fetch_or(QKMODE_PLAYING);
  PsPreroll(bus, 100.5f);
  Period();
  ASSERT_EQ(client.codes, (std::vector<DWORD>{66, 67}));
  EXPECT_EQ(client.first[0], 100.5f);
  EXPECT_EQ(client.frames[0], block);
  Period();  // nothing left: a silent block goes to nobody
  EXPECT_EQ(client.codes.size(), 2u);

  client = PsClient{};
  mixer->State().mode.fetch_and(~QKMODE_PLAYING);
  mixer->State().mode.fetch_or(QKMODE_MONITORING);
  PsPreroll(bus, 7.5f);
  Period();
  ASSERT_EQ(client.codes, (std::vector<DWORD>{66}));
  EXPECT_EQ(client.first[0], 7.5f);

  client = PsClient{};
  mixer->State().run.fetch_and(~QKRUN_PROCESSING);
  PsPreroll(bus, 1.5f);
  Period();
  EXPECT_TRUE(client.codes.empty());
  mixer->State().run.fetch_or(QKRUN_PROCESSING);
  ASSERT_EQ(itf->SetRate(0.5, 0), S_OK);
  ASSERT_EQ(mixer->ServiceUnroutedBusses(0, nullptr), S_OK);
  EXPECT_TRUE(client.codes.empty());
  ASSERT_EQ(itf->SetRate(1.0, 0), S_OK);
  ASSERT_EQ(mixer->ServiceUnroutedBusses(0, nullptr), S_OK);
  EXPECT_EQ(client.codes, (std::vector<DWORD>{66, 67}));
}

// A period begin with flag 2 carries a host transport record: its loop (unit 2) becomes the record
// range and the host hears message 7.
TEST_F(PeriodServiceTest, HostTransportRecordUpdatesTheRecordRange) {
  struct Log {
    std::vector<DWORD> messages;
    static LONGLONG Callback(_tmixercb*, DWORD message, ULONGLONG context, DWORD, void*, DWORD, void*, DWORD) {
      reinterpret_cast<Log*>(context)->messages.push_back(message);
      return 0;
    }
  } log;
  mixer->SetHostCallback(&Log::Callback, reinterpret_cast<ULONGLONG>(&log));
  tQKDEVTIMEINFO record{};
  record.dwMode = 2;
  record.llHostValue3 = 4800;
  record.llHostValue4 = 9600;
  record.dwLoopEnabled2 = 1;
  Period(1, &record);  // flag 2 clear: the record is not read
  EXPECT_EQ(mixer->HostRecord().recordRange.llStartFrames, 0);
  Period(3, &record);
  const _tag_looppoint& range = mixer->HostRecord().recordRange;
  EXPECT_EQ(range.llStartFrames, 4800);
  EXPECT_EQ(range.llLengthFrames, 4800);
  EXPECT_EQ(range.bEnabled, 1u);
  EXPECT_NE(std::find(log.messages.begin(), log.messages.end(), 7u), log.messages.end());
  mixer->SetHostCallback(nullptr, 0);
}

// A start from a device record of unit 2 puts every bus it starts at the record's sample position;
// a start without a record leaves the busses where the cue put them.
TEST_F(PeriodServiceTest, UnitTwoStartTakesTheSamplePosition) {
  IQKMixerIn* master = nullptr;
  ASSERT_EQ(itf->GetBusByIndex(&master, BUSTYPE_MASTER, 0), S_OK);
  const WAVEFORMATEX f = PsFloat2();
  ASSERT_EQ(master->Prepare(&f, 0), S_OK);
  ASSERT_EQ(mixer->PreviewBus()->Prepare(&f, 0), S_OK);
  ASSERT_EQ(itf->EnterTransportMode(), S_OK);
  cls.Stop();
  CQKVMixerIn* m = mixer->VirtualBusOf(master);
  ASSERT_NE(m, nullptr);

  ASSERT_EQ(itf->CuePlay(0, 1), S_OK);
  tQKDEVTIMEINFO record{};
  record.dwMode = 2;
  record.llTickPosition = 12345;
  ASSERT_EQ(mixer->StartRunning(12345, 2, &record), S_OK);
  EXPECT_EQ(m->SourcePosition(), 12345);
  ASSERT_EQ(itf->StopPlay(), S_OK);

  ASSERT_EQ(itf->CuePlay(0, 1), S_OK);
  const LONGLONG cued = m->SourcePosition();
  ASSERT_EQ(itf->StartPlay(0, 1), S_OK);
  EXPECT_EQ(m->SourcePosition(), cued);
  ASSERT_EQ(itf->StopPlay(), S_OK);
  master->Release();
}

}  // namespace
