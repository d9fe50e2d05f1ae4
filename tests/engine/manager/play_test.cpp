// A host that knows only the plain functions (Transport_*, Mixer_*) and the interfaces they hand
// out plays a WAV file through the default device into the platform's WAV sink: the transport's
// play runs from the start to the file's end and stops by itself, and the sink holds the file
// sample for sample after the device's leading silence (numpy compares them).
#include <stdio.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>

#include "manager_fixture.h"

using namespace mgrtest;

namespace {

std::string RunShell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

// The host's side: the file's frames as floats, served for the one bus at the asked position.
struct PlayHost final : IQKMixerHost {
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    *out = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IQKMixerHost)) return E_NOINTERFACE;
    *out = static_cast<IQKMixerHost*>(this);
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(PostEvent)(const void*, ULONGLONG) override { return S_OK; }
  STDMETHOD(SetProperty)(REFGUID, LONGLONG, DWORD, const void*) override { return S_OK; }

  static LONGLONG Callback(_tmixercb* r, DWORD message, ULONGLONG context, DWORD, void* buffer, DWORD frames,
                           void* format, DWORD) {
    auto* self = reinterpret_cast<PlayHost*>(static_cast<uintptr_t>(context));
    if (message != 25 || !r || r->pBus != self->bus) return message == 25 ? -2 : 0;
    const auto* f = static_cast<const WAVEFORMATEX*>(format);
    if (!f || f->nChannels != 2 || f->wBitsPerSample != 32) return -2;
    const LONGLONG have = static_cast<LONGLONG>(self->frames.size() / 2);
    const LONGLONG at = r->llPosition;
    if (at < 0 || at >= have) return -2;
    auto* out = static_cast<float*>(buffer);
    for (DWORD i = 0; i < frames; ++i)
      for (int c = 0; c < 2; ++c) out[2 * i + c] = at + i < have ? self->frames[size_t(2 * (at + i) + c)] : 0.0f;
    self->served += frames;
    return frames;
  }
  std::vector<float> frames;
  IQKMixerIn* bus = nullptr;
  std::atomic<LONGLONG> served{0};
};

// Stereo 16-bit PCM frames of a WAV file that holds a plain "fmt " and "data" chunk.
std::vector<int16_t> ReadPcm16(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(in)), {});
  std::vector<int16_t> out;
  for (size_t at = 12; at + 8 <= b.size();) {
    uint32_t size = 0;
    std::memcpy(&size, b.data() + at + 4, 4);
    if (b.compare(at, 4, "data") == 0) {
      const size_t n = std::min<size_t>(size, b.size() - at - 8) / 2;
      out.resize(n);
      std::memcpy(out.data(), b.data() + at + 8, n * 2);
      break;
    }
    at += 8 + size + (size & 1);
  }
  return out;
}

// The host agrees to every transport message (a stop at the end among them).
HRESULT AgreeingHost(IQKTransport*, DWORD, DWORD*, ULONGLONG, LONGLONG*, HRESULT) { return S_OK; }

class PlayFunctionsBase : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    ASSERT_TRUE(QkPlat_SetClockMode("auto"));
    QkPlat_RegisterClockThread(TRUE);
  }
  void TearDown() override {
    ManagerTest::TearDown();
    QkPlat_RegisterClockThread(FALSE);
    QkPlat_SetClockMode("real");
  }
};

// keepOpen 0: the devices close between runs and a cue pre-rolls them (the first buffers are
// rendered while the cue is in progress); 1: they stay open and the start plays at once.
class PlayFunctionsTest : public PlayFunctionsBase, public ::testing::WithParamInterface<DWORD> {};

TEST_P(PlayFunctionsTest, AHostOfThePlainFunctionsPlaysAWavFileFromStartToEnd) {
  // A third of a second of two tones, left and right.
  ASSERT_EQ(RunShell("sox -D -n -r 48000 -c 2 -b 16 " + Path("in.wav") +
                     " synth 0.333 sine 440 sine 660 vol 0.7 2>&1 && echo ok"),
            "ok\n");
  const std::vector<int16_t> pcm = ReadPcm16(Path("in.wav"));
  ASSERT_EQ(pcm.size(), size_t(2 * 15984));  // 0.333 s at 48 kHz
  PlayHost host;
  for (int16_t s : pcm) host.frames.push_back(float(s) / 32768.0f);
  Configure("[waveout.0]\nname=Sink\nbackend=wav:" + Path("out.wav") + "\n[wavein.0]\nname=In\nbackend=silence\n");

  // The transport with audio over the classic wave class; the mixer of that model.
  ASSERT_EQ(Transport_Init(AgreeingHost, 0, 0x30000000u, 0x2, nullptr, nullptr), S_OK);
  IMixerDriverModel* model = nullptr;
  ASSERT_EQ(Mixer_GetDriverModel(1, nullptr, &model), S_OK);
  IQKMixer* mixer = nullptr;
  ASSERT_EQ(model->CreateMixer(&mixer, 1, 2, 1), S_OK);
  model->Release();
  ASSERT_EQ(Mixer_SetActive(mixer), S_OK);
  IQKTransport* transport = nullptr;
  ASSERT_EQ(Transport_QueryInternalInterface(IID_IQKTransport, reinterpret_cast<void**>(&transport)), S_OK);
  ASSERT_EQ(transport->SetMixer(mixer), S_OK);
  transport->Release();

  _tmixerhost record{};
  record.wfxMix = {WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 48000 * 8, 8, 32, 0};
  record.wfxOutput = {WAVE_FORMAT_PCM, 2, 48000, 48000 * 4, 4, 16, 0};
  record.pfnHostCallback = &PlayHost::Callback;
  record.ullHostContext = reinterpret_cast<uintptr_t>(&host);
  record.dwKeepAudioOpen = GetParam();
  record.rtBufferPeriod = 4 * 512 * 10000000LL / 48000 + 1;
  ASSERT_EQ(mixer->AddBus(0x80000000u, &host.bus), S_OK);  // one bus, routed to the master
  ASSERT_EQ(mixer->AttachHost(&host, &record), S_OK);
  mixer->SetProcessingEnabled(1);  // the devices play what the busses render

  const LONGLONG length = 15984LL * 10000000 / 48000;
  ASSERT_EQ(Transport_StartRec(0x20000000u, 0, length, 0, 0, 0, 1), S_OK);
  for (int i = 0; i < 400 && (Transport_GetStatus() & 0x2); ++i) Sleep(10);
  EXPECT_EQ(Transport_GetStatus() & 0x2, 0u) << "the play did not end at the file's end";

  EXPECT_EQ(mixer->DetachHost(), S_OK);
  host.bus->Release();
  ASSERT_EQ(Transport_Cleanup(), S_FALSE);
  EXPECT_EQ(mixer->Release(), 0u);
  EXPECT_GE(host.served.load(), 15984);

  // The sink: leading silence of the device, then the file unchanged, then at most the silence
  // of the last buffers.
  const std::string script =
      "import numpy as np, wave\n"
      "def rd(p):\n"
      "  w = wave.open(p); return np.frombuffer(w.readframes(w.getnframes()), '<i2').reshape(-1, 2)\n"
      "i = rd('" + Path("in.wav") + "'); o = rd('" + Path("out.wav") + "')\n"
      "first = lambda a: int(np.flatnonzero(np.any(a != 0, axis=1))[0]) if np.any(a) else len(a)\n"
      "lead = first(o) - first(i)\n"
      "body = o[lead:lead + len(i)]\n"
      "print(len(body) == len(i) and bool(np.array_equal(body, i)), bool(np.all(o[lead + len(i):] == 0)))\n";
  std::ofstream(Path("check.py")) << script;
  EXPECT_EQ(RunShell("/usr/bin/python3 " + Path("check.py") + " 2>&1"), "True True\n");
}

INSTANTIATE_TEST_SUITE_P(DevicesOpen, PlayFunctionsTest, ::testing::Values(0u, 1u));

}  // namespace
