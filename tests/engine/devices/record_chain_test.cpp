// Recording end to end: a WAV file played by the record device reaches the mixer's record port,
// plays through an input bus into the output bus, and the output equals the recording delayed by
// the record device's one silent prime buffer, sample for sample (numpy finds the delay by
// cross-correlation).
#include "devices_fixture.h"
#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"
#include "engine/mixer/qkmixerout.h"

using namespace devtest;

namespace {

WAVEFORMATEX FloatStereo() {
  WAVEFORMATEX f = MakePcm(2, 48000, 32);
  f.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  return f;
}

// The record device's thread: each recorded buffer goes to the port, then the output renders the
// same number of frames (as its device period would) into the sink.
struct ChainSink {
  CQKMixerOut* port = nullptr;
  CQKMixerIn* output = nullptr;
  LONGLONG position = 0;
  std::vector<float> mix;
  std::vector<int16_t> out;
  std::atomic<int> failures{0};
  static LONGLONG Callback(IUnknown*, DWORD message, ULONGLONG context, DWORD value, void* data, DWORD frames, DWORD,
                           ULONGLONG) {
    auto* s = reinterpret_cast<ChainSink*>(context);
    if ((message & ~0x8000u) != 960) return s->port->OnDeviceMessage(message, value, data, frames);
    if (s->port->OnDeviceMessage(message, value, data, frames) != 2) ++s->failures;
    const WAVEFORMATEX f = FloatStereo(), pcm = MakePcm(2, 48000, 16);
    const DWORD block = s->output->GetBlockSize();
    for (DWORD done = 0; done < frames;) {
      DWORD n = frames - done < block ? frames - done : block;
      s->mix.assign(2 * n, 0.0f);
      if (s->output->Render(s->mix.data(), 0, s->position, n, 0, 3, 1.0, nullptr, 0, nullptr, nullptr) < 0)
        ++s->failures;
      size_t at = s->out.size();
      s->out.resize(at + 2 * n);
      QkAudio_Copy(&pcm, s->out.data() + at, &f, s->mix.data(), static_cast<LONG>(n), 1.0f);
      s->position += n;
      done += n;
    }
    return 0;
  }
};

LONGLONG ChunkClient(tQKRECORDCLIENT*, DWORD, ULONGLONG, DWORD) { return 0; }

class RecordChainTest : public DevicesTest {
 protected:
  void TearDown() override {
    if (cls_) {
      cls_->Stop();
      cls_->Close();
      cls_->ReleaseDevices();
      cls_->Release();
    }
    DevicesTest::TearDown();
  }
  CWaveAudioClass* cls_ = nullptr;
};

TEST_F(RecordChainTest, WavSourceThroughPortInputBusAndOutputArrivesDelayedBitExact) {
  // Half a second of 48 kHz stereo noise from a fixed generator.
  std::vector<int16_t> source(24000 * 2);
  uint32_t x = 12345;
  for (int16_t& s : source) {
    x = x * 1664525u + 1013904223u;
    s = static_cast<int16_t>(x >> 16);
  }
  WriteWav(Path("in.wav"), source, 2, 48000);
  Configure("[waveout.0]\nname=Out\n[wavein.0]\nname=In\nbackend=wav:" + Path("in.wav") + "\n");
  cls_ = MakeClass(CreateWaveClassicDriverClass);
  ASSERT_NE(cls_, nullptr);
  cls_->SetBufferInfo(1000000, 4);  // 1,200-frame buffers
  cls_->SetClassThreadMode(true);
  ASSERT_EQ(cls_->AcquireDevices(), S_OK);
  const WAVEFORMATEX pcm = MakePcm(2, 48000, 16), flt = FloatStereo();
  ASSERT_EQ(cls_->Open(&pcm, nullptr, 0), S_OK);

  // The mixer over the class: its output bus and its port own the class's devices.
  CQKMixer* mixer = CQKMixer::CQKMixerShared(nullptr, cls_);
  IQKMixer* itf = nullptr;
  ASSERT_EQ(mixer->QueryInterface(IID_IQKMixer, reinterpret_cast<void**>(&itf)), S_OK);
  ASSERT_EQ(mixer->Init(MIXERTYPE_STEREO, 2, 0), S_OK);
  mixer->SetBufferLayout(250000, 1);
  IQKMixerIn* hwItf = nullptr;
  IQKMixerOut* portItf = nullptr;
  ASSERT_EQ(itf->GetBusByIndex(&hwItf, BUSTYPE_HARDWARE, 0), S_OK);
  ASSERT_EQ(itf->GetOutDevice(&portItf, BUSTYPE_OUTPUT_PORTS, 0), S_OK);
  auto* hw = static_cast<CQKMixerIn*>(hwItf);
  auto* port = static_cast<CQKMixerOut*>(portItf);

  // An input bus fed by the port (all channels), routed to the output.
  auto* input = new CQKVMixerIn(mixer, BUSTYPE_INPUT, 900);
  input->AddRef();
  input->SetRouteTarget(hw);
  ASSERT_EQ(input->Prepare(&flt, 0), S_OK);
  ASSERT_EQ(hw->AttachDevices(), S_OK);
  input->SetRenderState(QKRS_STARTED, true);
  input->SetRenderPosition(0);
  ASSERT_GE(hw->GetBlockSize(), 1200u);
  ASSERT_EQ(input->AllocPrerollBuffer(1200), S_OK);
  port->AddRef();
  input->TakeInputPort(port, 3);
  ASSERT_EQ(port->AddClientBus(input, 3), S_OK);

  // The record device, its callback into the port; the port's buffers from its latency.
  auto* device = static_cast<CWaveAudioInput*>(port->Device());
  ASSERT_NE(device, nullptr);
  ChainSink sink;
  sink.port = port;
  sink.output = hw;
  ASSERT_EQ(device->Open(&pcm, 1000000, ChainSink::Callback, reinterpret_cast<ULONGLONG>(&sink)), S_OK);
  port->SetRecordFormats(pcm, flt);
  ASSERT_EQ(port->AllocRecordBuffers(), S_OK);
  port->SetRecordClient(nullptr, ChunkClient, 0, &pcm);
  mixer->State().run.fetch_or(QKRUN_PROCESSING);
  mixer->State().mode.fetch_or(QKMODE_PLAYING);

  ASSERT_EQ(device->Prime(), S_OK);
  ASSERT_EQ(cls_->Start(), S_OK);
  ASSERT_EQ(cls_->StartService(), S_OK);
  ASSERT_EQ(device->Start(), S_OK);
  for (int i = 0; i < 30; ++i) Advance(25);
  ASSERT_EQ(device->Stop(), S_OK);
  ASSERT_EQ(cls_->Stop(), S_OK);
  ASSERT_EQ(device->Close(), S_OK);
  EXPECT_EQ(sink.failures.load(), 0);
  ASSERT_GT(sink.out.size(), size_t(2 * 12000));

  WriteWav(Path("out.wav"), sink.out, 2, 48000);
  // The delay by cross-correlation of the left channels, then the delayed output against the input.
  const std::string script =
      "import numpy as np, wave\n"
      "def rd(p):\n"
      "  w = wave.open(p); a = np.frombuffer(w.readframes(w.getnframes()), '<i2').reshape(-1, 2); return a\n"
      "i = rd('" + Path("in.wav") + "'); o = rd('" + Path("out.wav") + "')\n"
      "n = min(len(o), len(i))\n"
      "c = np.correlate(o[:n, 0].astype(float), i[:4800, 0].astype(float), 'valid')\n"
      "lag = int(np.argmax(c))\n"
      "m = min(len(o) - lag, len(i))\n"
      "same = bool(np.array_equal(o[lag:lag + m], i[:m])) and bool(np.all(o[:lag] == 0))\n"
      "print(lag, m, same)\n";
  std::ofstream(Path("check.py")) << script;
  std::string answer = Shell("/usr/bin/python3 " + Path("check.py"));
  // Delay 1,200 frames (the prime buffer); all 24,000 source frames arrived unchanged.
  EXPECT_EQ(answer, "1200 24000 True\n");

  input->TakeInputPort(nullptr, 3);
  hw->DetachDevices();
  input->Unprepare();
  input->Release();
  hwItf->Release();
  portItf->Release();
  itf->Release();
}

}  // namespace
