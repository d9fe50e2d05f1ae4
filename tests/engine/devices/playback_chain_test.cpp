// Playback end to end: the mixer over the wave class plays through the platform's virtual output
// into a WAV sink. The device's thread pulls 512-frame buffers, the mixer fills them from its
// output bus (a render stub writing a ramp of the position), and the file holds the ramp as 16-bit
// samples after the device's leading silence (numpy checks it); and busses routed through a master
// that has no track audio of its own reach the file as their float sum.
#include "devices_fixture.h"
#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"

using namespace devtest;

namespace {

int16_t PlayRamp(LONGLONG frame) { return static_cast<int16_t>(frame % 16000 - 8000); }

struct PlayStub {
  std::atomic<int> calls{0}, odd{0};
  static LONG Render(void* context, IQKMixerIn*, DWORD message, const WAVEFORMATEX* format, void* buffer,
                     LONGLONG position, DWORD frames, double, DWORD, DWORD, tQKDEVTIMEINFO*) {
    auto* self = static_cast<PlayStub*>(context);
    if (message != 26) return -2;
    ++self->calls;
    if (frames != 512) ++self->odd;
    auto* out = static_cast<float*>(buffer);
    for (DWORD i = 0; i < frames; ++i)
      for (WORD c = 0; c < format->nChannels; ++c) out[i * format->nChannels + c] = PlayRamp(position + i) / 32768.0f;
    return static_cast<LONG>(frames);
  }
};

class PlaybackChainTest : public DevicesTest {};

TEST_F(PlaybackChainTest, TheVirtualOutputPullsBuffersOfTheRamp) {
  Configure("[waveout.0]\nname=Sink\nbackend=wav:" + Path("out.wav") + "\n[wavein.0]\nname=In\n");
  CWaveAudioClass* cls = MakeClass(CreateWaveClassicDriverClass);
  ASSERT_NE(cls, nullptr);
  cls->SetClassThreadMode(true);
  CQKMixer* mixer = CQKMixer::CQKMixerShared(nullptr, cls);
  IQKMixer* itf = nullptr;
  ASSERT_EQ(mixer->QueryInterface(IID_IQKMixer, reinterpret_cast<void**>(&itf)), S_OK);
  ASSERT_EQ(mixer->Init(MIXERTYPE_STEREO, 2, 0), S_OK);
  WAVEFORMATEX flt = MakePcm(2, 48000, 32);
  flt.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  const WAVEFORMATEX pcm = MakePcm(2, 48000, 16);
  ASSERT_EQ(itf->SetFormats(&flt, &pcm), S_OK);
  ASSERT_EQ(itf->SetBufferInfo(4 * 512 * 10000000LL / 48000 + 1, 4), S_OK);  // four 512-frame buffers
  PlayStub stub;
  mixer->RenderHooks().host = &PlayStub::Render;
  mixer->RenderHooks().hostContext = &stub;
  IQKMixerIn* master = nullptr;
  ASSERT_EQ(itf->GetBusByIndex(&master, BUSTYPE_MASTER, 0), S_OK);
  ASSERT_EQ(master->Prepare(&flt, 0), S_OK);
  ASSERT_EQ(mixer->ConnectDevices(), S_OK);

  ASSERT_EQ(itf->EnterTransportMode(), S_OK);
  itf->SetProcessingEnabled(1);
  ASSERT_EQ(itf->CuePlay(0, 1), S_OK);
  ASSERT_EQ(itf->StartPlay(0, 1), S_OK);
  for (int i = 0; i < 40; ++i) Advance(10);
  EXPECT_EQ(itf->StopPlay(), S_OK);
  EXPECT_EQ(itf->LeaveTransportMode(), S_OK);
  mixer->DisconnectDevices();
  master->Release();
  EXPECT_EQ(itf->Release(), 0u);
  cls->Release();
  EXPECT_GT(stub.calls.load(), 10);
  EXPECT_EQ(stub.odd.load(), 0);  // every render was one whole 512-frame buffer

  const std::string script =
      "import numpy as np, wave\n"
      "w = wave.open('" + Path("out.wav") + "'); o = np.frombuffer(w.readframes(w.getnframes()), '<i2').reshape(-1, 2)\n"
      "nz = np.flatnonzero(o[:, 0] != 0)\n"
      "lead = int(nz[0]) if len(nz) else len(o)\n"
      "want = (np.arange(len(o) - lead) % 16000 - 8000).astype('<i2')\n"
      "body = o[lead:]\n"
      "bad = np.flatnonzero((body[:, 0] != want) | (body[:, 1] != want))\n"
      "k = int(bad[0]) if len(bad) else len(body)\n"
      "print(lead % 512, k >= 512 * 20, bool(np.all(body[k:] == 0)))\n";
  std::ofstream(Path("check.py")) << script;
  // The ramp starts on a buffer boundary, runs unbroken for at least 20 buffers, and only silence
  // follows where the stop cut it.
  EXPECT_EQ(Shell("/usr/bin/python3 " + Path("check.py")), "0 True True\n");
}

}  // namespace

namespace {

// Three busses routed through the master, each with a tone of its own from the host: the output
// file holds their float sum (the master adds nothing), as 16-bit samples.
float SubTone(LONG id, LONGLONG frame, int channel) {
  return static_cast<float>(0.2 * std::sin(0.002 * (id + 1) * static_cast<double>(frame) + channel));
}

struct SubStub {
  std::atomic<int> calls{0};
  static LONGLONG Quiet(_tmixercb*, DWORD, ULONGLONG, DWORD, void*, DWORD, void*, DWORD) { return 0; }
  static LONG Render(void* context, IQKMixerIn* bus, DWORD message, const WAVEFORMATEX*, void* buffer,
                     LONGLONG position, DWORD frames, double, DWORD, DWORD, tQKDEVTIMEINFO*) {
    if (message != 25 || bus->GetBusType() != BUSTYPE_MAIN) return message == 25 || message == 26 ? -2 : 0;
    ++static_cast<SubStub*>(context)->calls;
    auto* out = static_cast<float*>(buffer);
    const LONG id = bus->GetRoutingId();
    for (DWORD i = 0; i < frames; ++i)
      for (int c = 0; c < 2; ++c) out[2 * i + c] = SubTone(id, position + i, c);
    return static_cast<LONG>(frames);
  }
};

TEST_F(PlaybackChainTest, BussesRoutedThroughTheMasterReachTheOutput) {
  Configure("[waveout.0]\nname=Sink\nbackend=wav:" + Path("out.wav") + "\n");
  CWaveAudioClass* cls = MakeClass(CreateWaveClassicDriverClass);
  ASSERT_NE(cls, nullptr);
  cls->SetClassThreadMode(true);
  CQKMixer* mixer = CQKMixer::CQKMixerShared(nullptr, cls);
  IQKMixer* itf = nullptr;
  ASSERT_EQ(mixer->QueryInterface(IID_IQKMixer, reinterpret_cast<void**>(&itf)), S_OK);
  ASSERT_EQ(mixer->Init(MIXERTYPE_STEREO, 2, 0), S_OK);
  WAVEFORMATEX flt = MakePcm(2, 48000, 32);
  flt.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  const WAVEFORMATEX pcm = MakePcm(2, 48000, 16);
  ASSERT_EQ(itf->SetFormats(&flt, &pcm), S_OK);
  ASSERT_EQ(itf->SetBufferInfo(4 * 512 * 10000000LL / 48000 + 1, 4), S_OK);
  SubStub stub;
  mixer->RenderHooks().host = &SubStub::Render;
  mixer->RenderHooks().hostContext = &stub;
  IQKMixerIn* subs[3] = {};
  for (IQKMixerIn*& b : subs) ASSERT_EQ(itf->AddBus(0x80000000u, &b), S_OK);  // routed to the master
  mixer->SetHostCallback(&SubStub::Quiet, 0);  // the busses are prepared when the devices connect
  ASSERT_EQ(mixer->ConnectDevices(), S_OK);
  ASSERT_EQ(itf->EnterTransportMode(), S_OK);
  itf->SetProcessingEnabled(1);
  ASSERT_EQ(itf->CuePlay(0, 1), S_OK);
  ASSERT_EQ(itf->StartPlay(0, 1), S_OK);
  for (int i = 0; i < 40; ++i) Advance(10);
  EXPECT_EQ(itf->StopPlay(), S_OK);
  EXPECT_EQ(itf->LeaveTransportMode(), S_OK);
  LONG ids[3];
  for (int k = 0; k < 3; ++k) ids[k] = subs[k]->GetRoutingId();
  mixer->DisconnectDevices();
  for (IQKMixerIn* b : subs) b->Release();
  EXPECT_EQ(itf->Release(), 0u);
  cls->Release();
  EXPECT_GT(stub.calls.load(), 30);

  // The expected 16-bit samples: the float sum in routing order, scaled and clipped as the
  // device conversion does; the file holds them after its leading silence.
  std::vector<int16_t> got = Samples16(DataChunk(Path("out.wav")));
  size_t lead = 0;
  while (lead < got.size() && got[lead] == 0) ++lead;
  lead -= lead % 2;
  ASSERT_GE(got.size() - lead, 2u * 512 * 20) << "the output is silent";
  size_t bad = 0;
  for (size_t i = 0; i < 512 * 20; ++i)
    for (int c = 0; c < 2; ++c) {
      float s = 0.0f;
      for (LONG id : ids) s = s + SubTone(id, static_cast<LONGLONG>(i), c);
      const int want = static_cast<int>(std::lrint(std::fmax(-32768.0f, std::fmin(32767.0f, s * 32768.0f))));
      if (std::abs(got[lead + 2 * i + c] - want) > 1) ++bad;
    }
  EXPECT_EQ(bad, 0u);
}

}  // namespace
