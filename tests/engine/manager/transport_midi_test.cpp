// MIDI through the transport as a host drives it: the MIDI preview plays the preview MIDI port of
// a mixer made with a MIDI model, an audio preview plays the metronome port, and the events the
// host puts into their streams when the engine asks reach the MIDI outputs' logs.
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include "manager_fixture.h"

using namespace mgrtest;

namespace {

// The host: answers the mixer's messages, and fills each stream buffer the MIDI ports ask for
// with a note at the start of the stretch (a click on the metronome's, a note on the preview's).
struct TmHost final : IQKMixerHost {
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
  static LONGLONG Mixer(_tmixercb*, DWORD message, ULONGLONG, DWORD, void*, DWORD, void*, DWORD) {
    return message == 25 ? -2 : 0;
  }
  static LONGLONG Fill(void* record, DWORD code, ULONGLONG context, DWORD, LONGLONG data, DWORD) {
    auto* self = reinterpret_cast<TmHost*>(static_cast<uintptr_t>(context));
    if (code != kPreviewFill && code != kMetronomeFill) return 0;
    LONGLONG position = 0, length = 0;
    std::memcpy(&position, static_cast<BYTE*>(record) + 80, 8);
    std::memcpy(&length, static_cast<BYTE*>(record) + 88, 8);
    {
      std::lock_guard<std::mutex> g(self->lock);
      self->fills.insert(code);
    }
    auto* buffer = reinterpret_cast<IQKMIDIBuffer*>(static_cast<intptr_t>(data));
    if (!buffer || length < 2) return QK_S_NOEVENTS;
    const DWORD on = code == kMetronomeFill ? 0x00642599u : 0x00643C90u;
    buffer->AddShortEvent(position, on);
    buffer->AddShortEvent(position + 1, on & 0xFFFFu);  // velocity 0: the note ends
    return S_OK;
  }
  std::set<DWORD> Take() {
    std::lock_guard<std::mutex> g(lock);
    std::set<DWORD> all;
    all.swap(fills);
    return all;
  }
  static constexpr DWORD kPreviewFill = 14 + 13, kMetronomeFill = 56 + 13;
  std::mutex lock;
  std::set<DWORD> fills;
};

HRESULT TmAgreeingHost(IQKTransport*, DWORD, DWORD*, ULONGLONG, LONGLONG*, HRESULT) { return S_OK; }

// Whether a MIDI file holds the three bytes of a message.
bool Holds(const std::string& path, DWORD message) {
  std::ifstream in(path, std::ios::binary);
  const std::string b((std::istreambuf_iterator<char>(in)), {});
  const char m[3] = {char(message & 0xFF), char((message >> 8) & 0xFF), char((message >> 16) & 0xFF)};
  return b.find(std::string(m, 3)) != std::string::npos;
}

class TransportMidiTest : public ManagerTest {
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
  // The fills the host was asked for in 400 ms of the process clock.
  static std::set<DWORD> Run(TmHost& host) {
    host.Take();
    for (int i = 0; i < 40; ++i) Sleep(10);
    return host.Take();
  }
};

TEST_F(TransportMidiTest, PreviewAndMetronomePortsPlayIntoTheirOutputs) {
  Configure("[waveout.0]\nname=Out\nbackend=null\n[midiout.0]\nname=Preview Out\nbackend=log:" + Path("preview.mid") +
            "\n[midiout.1]\nname=Click Out\nbackend=log:" + Path("click.mid") + "\n");
  ASSERT_EQ(Transport_Init(TmAgreeingHost, 0, 0x30000000u, 0x2 | 0x2000, nullptr, nullptr), S_OK);
  // The mixer plays the first output through its MIDI port; the second is the metronome's.
  int active[2] = {1, 0};
  ASSERT_EQ(MIDIMixer_SetActiveMIDIPorts(1, 0, active, 2), S_OK);
  IMixerDriverModel* model = nullptr;
  ASSERT_EQ(Mixer_GetDriverModel(1, nullptr, &model), S_OK);
  ASSERT_EQ(model->SelectMIDIModel(1), S_OK);
  IQKMixer* mixer = nullptr;
  ASSERT_EQ(model->CreateMixer(&mixer, 1, 2, 1), S_OK);
  model->Release();
  ASSERT_EQ(Mixer_SetActive(mixer), S_OK);
  IQKTransport* transport = nullptr;
  ASSERT_EQ(Transport_QueryInternalInterface(IID_IQKTransport, reinterpret_cast<void**>(&transport)), S_OK);
  ASSERT_EQ(transport->SetMixer(mixer), S_OK);
  transport->Release();

  IEnumMIDIMixerIn* ports = nullptr;
  IQKMIDIMixerIn* previewPort = nullptr;
  ASSERT_EQ(mixer->EnumMIDIPlaybackPorts(&ports), S_OK);
  ASSERT_EQ(ports->Next(1, &previewPort, nullptr), S_OK);
  ports->Release();
  ASSERT_EQ(mixer->SetPreviewMIDIPort(previewPort), S_OK);
  previewPort->Release();
  IEnumMIDIOut* outs = nullptr;
  IMIDIOut* click = nullptr;
  ASSERT_EQ(Transport_EnumMIDIOut(&outs), S_OK);
  ASSERT_EQ(outs->Skip(1), S_OK);
  ASSERT_EQ(outs->Next(1, &click, nullptr), S_OK);
  outs->Release();
  ASSERT_EQ(mixer->CreateMetronomeSynth(click), S_OK);
  click->Release();
  ASSERT_EQ(mixer->SetTransportMetronome(1), S_OK);

  TmHost host;
  _tmixerhost record{};
  record.wfxMix = {WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 48000 * 8, 8, 32, 0};
  record.wfxOutput = {WAVE_FORMAT_PCM, 2, 48000, 48000 * 4, 4, 16, 0};
  record.pfnHostCallback = &TmHost::Mixer;
  record.pfnMIDIInCallback = &TmHost::Fill;
  record.ullMIDIInContext = reinterpret_cast<uintptr_t>(&host);
  record.rtBufferPeriod = 4 * 512 * 10000000LL / 48000 + 1;
  ASSERT_EQ(mixer->AttachHost(&host, &record), S_OK);
  mixer->SetProcessingEnabled(1);

  // The MIDI preview plays the preview port, and only it.
  ASSERT_EQ(Transport_StartMIDIPreview(0, 50000000, nullptr), S_OK);
  EXPECT_EQ(Run(host), std::set<DWORD>{TmHost::kPreviewFill});
  EXPECT_EQ(Transport_StopMIDIPreview(), S_OK);
  // The preview's end closed the MIDI devices: the log is whole (each open starts it again).
  EXPECT_TRUE(Holds(Path("preview.mid"), 0x00643C90u));
  EXPECT_FALSE(Holds(Path("preview.mid"), 0x00642599u));

  // An audio preview with the metronome on plays the metronome's port, and only it.
  ASSERT_EQ(mixer->OpenAllDevices(), S_OK);
  ASSERT_EQ(Transport_StartPreview(0, 50000000, nullptr, 1.0), S_OK);
  EXPECT_EQ(Run(host), std::set<DWORD>{TmHost::kMetronomeFill});
  EXPECT_EQ(Transport_StopPreview(0xA0000000u, 0), S_OK);

  EXPECT_EQ(mixer->CloseAllDevices(), S_OK);
  EXPECT_EQ(mixer->DetachHost(), S_OK);
  EXPECT_EQ(Transport_Cleanup(), S_FALSE);
  EXPECT_EQ(mixer->Release(), 0u);
  EXPECT_TRUE(Holds(Path("click.mid"), 0x00642599u));
  EXPECT_FALSE(Holds(Path("click.mid"), 0x00643C90u));
}

}  // namespace
