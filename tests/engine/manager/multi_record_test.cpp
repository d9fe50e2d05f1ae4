// Recording through a multi-channel card as a host does it: a mixer over the card's model, its
// second record port armed with a record client, a record start and stop of the transport; the
// take is the card's channels 3 and 4 as its recording source holds them.
#include <cstring>
#include <fstream>
#include <mutex>

#include "manager_fixture.h"

using namespace mgrtest;

namespace {

// A 16-bit PCM WAV file.
void MrWriteWav(const std::string& path, const std::vector<int16_t>& samples, WORD channels, DWORD rate) {
  std::ofstream out(path, std::ios::binary);
  // Fields go out as the bytes of memory, so the little-endian layout a WAV file needs comes from
  // the machine the test runs on.
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t bytes = uint32_t(samples.size() * 2);
  out.write("RIFF", 4);
  // The RIFF size leaves out its own 8-byte header: 4 for "WAVE", 24 for the format chunk and 8
  // for the data header make 36. The test's 96000 bytes of samples give 96036.
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * 2);
  u16(uint16_t(channels * 2));
  u16(16);
  out.write("data", 4);
  u32(bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

// The host's record client: the frames of every recorded buffer (16-bit stereo).
struct MrTake {
  std::mutex lock;
  std::vector<int16_t> frames;
  static LONGLONG Whole(IQKMixerOut*, DWORD message, ULONGLONG context, void* buffer, ULONGLONG, LONGLONG,
                        DWORD count) {
    // Any message but 66, or one without a buffer, adds nothing to the take.
    if (message != 66 || !buffer) return 0;
    auto* self = reinterpret_cast<MrTake*>(static_cast<uintptr_t>(context));
    // The test polls Size() while buffers may still be arriving, hence the lock on both sides.
    std::lock_guard<std::mutex> g(self->lock);
    const auto* s = static_cast<const int16_t*>(buffer);
    self->frames.insert(self->frames.end(), s, s + 2 * size_t(count));
    return 0;
  }
  size_t Size() {
    std::lock_guard<std::mutex> g(lock);
    return frames.size() / 2;
  }
};

struct MrHost final : IQKMixerHost {
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    *out = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IQKMixerHost)) return E_NOINTERFACE;
    *out = static_cast<IQKMixerHost*>(this);
    return S_OK;
  }
  // The host is a local of the test, so the counts are constants and Release never deletes it.
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(PostEvent)(const void*, ULONGLONG) override { return S_OK; }
  STDMETHOD(SetProperty)(REFGUID, LONGLONG, DWORD, const void*) override { return S_OK; }
  static LONGLONG Mixer(_tmixercb*, DWORD message, ULONGLONG, DWORD, void*, DWORD, void*, DWORD) {
    // -2 tells the mixer there is no audio for the bus; this host only records.
    return message == 25 ? -2 : 0;
  }
};

HRESULT MrAgreeingHost(IQKTransport*, DWORD, DWORD*, ULONGLONG, LONGLONG*, HRESULT) { return S_OK; }

class MultiRecordTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    ASSERT_TRUE(QkPlat_SetClockMode("auto"));
    QkPlat_RegisterClockThread(TRUE);
  }
  void TearDown() override {
    // The base class tears down while the clock is still automatic and this thread registered;
    // only then is the setup undone in reverse.
    ManagerTest::TearDown();
    QkPlat_RegisterClockThread(FALSE);
    QkPlat_SetClockMode("real");
  }
};

TEST_F(MultiRecordTest, ATakeThroughTheSecondPortOfAFourChannelCardIsChannelsThreeAndFour) {
  // A quarter of a second of 48 kHz noise on four channels, each its own.
  const size_t frames = 12000;
  // The fixed seed makes every run alike, and consecutive generator values make a swapped channel
  // or a shift by one frame show up in the comparison.
  std::vector<int16_t> source(4 * frames);
  uint32_t x = 987654321u;
  for (int16_t& s : source) {
    x = x * 1664525u + 1013904223u;
    s = static_cast<int16_t>(x >> 16);
  }
  MrWriteWav(Path("card.wav"), source, 4, 48000);
  Configure("[waveout.0]\nname=Card\nchannels=4\nbackend=null\n[wavein.0]\nname=Card\nchannels=4\nbackend=wav:" +
            Path("card.wav") + "\n");
  ASSERT_EQ(Transport_Init(MrAgreeingHost, 0, 0x30000000u, 0x8, nullptr, nullptr), S_OK);  // multi-port class
  IMixerDriverModel* model = nullptr;
  ASSERT_EQ(Mixer_GetDriverModel(4, u"Card", &model), S_OK);
  IQKMixer* mixer = nullptr;
  ASSERT_EQ(model->CreateMixer(&mixer, 1, 2, 1), S_OK);
  model->Release();
  ASSERT_EQ(Mixer_SetActive(mixer), S_OK);
  IQKTransport* transport = nullptr;
  ASSERT_EQ(Transport_QueryInternalInterface(IID_IQKTransport, reinterpret_cast<void**>(&transport)), S_OK);
  ASSERT_EQ(transport->SetMixer(mixer), S_OK);
  transport->Release();

  MrHost host;
  _tmixerhost record{};
  record.wfxMix = {WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 48000 * 8, 8, 32, 0};
  record.wfxOutput = {WAVE_FORMAT_PCM, 2, 48000, 48000 * 4, 4, 16, 0};
  record.pfnHostCallback = &MrHost::Mixer;
  // Four buffers of 512 frames in 100 ns units, rounded up: 2048 frames are 426666.67 units, and
  // 426666 would truncate back to 2047 frames where 426667 gives 2048.
  record.rtBufferPeriod = 4 * 512 * 10000000LL / 48000 + 1;
  ASSERT_EQ(mixer->AttachHost(&host, &record), S_OK);
  mixer->SetProcessingEnabled(1);  // the devices deliver what they record

  IQKMixerOut* port = nullptr;
  // Ports count from 0, two channels each, so index 1 is the pair 3/4.
  ASSERT_EQ(mixer->GetOutDevice(&port, BUSTYPE_OUTPUT_PORTS, 1), S_OK);
  WCHAR name[64] = {};
  port->GetName(name, 64);
  EXPECT_EQ(Utf8(name), "Card 3/4");
  MrTake take;
  const WAVEFORMATEX pcm = record.wfxOutput;
  ASSERT_EQ(port->SetEnabled(1), S_OK);
  ASSERT_EQ(port->AttachRecordClient(&pcm, &MrTake::Whole, nullptr, reinterpret_cast<uintptr_t>(&take)), S_OK);
  ASSERT_EQ(port->Arm(), S_OK);

  ASSERT_EQ(Transport_StartRec(0x10000000u, 0, -1, 0, 0, 0, 1), S_OK);
  // Waits at most 200 steps of 10 ms; the 6000 extra frames leave room for leading silence ahead
  // of the 12000 compared.
  for (int i = 0; i < 200 && take.Size() < frames + 6000; ++i) Sleep(10);
  EXPECT_EQ(Transport_StopRec(0, 0, 0), S_OK);
  // The client points at a local, so it is detached before the take goes out of scope.
  EXPECT_EQ(port->DetachRecordClient(), S_OK);
  port->Release();
  EXPECT_EQ(mixer->DetachHost(), S_OK);
  EXPECT_EQ(Transport_Cleanup(), S_FALSE);
  // The test holds the last reference, so the count has to reach 0 here.
  EXPECT_EQ(mixer->Release(), 0u);

  // Leading silence (the primed buffer), then the source's channels 3 and 4 frame for frame.
  std::lock_guard<std::mutex> g(take.lock);
  const std::vector<int16_t>& t = take.frames;
  size_t lead = 0;
  while (lead < t.size() / 2 && t[2 * lead] == 0 && t[2 * lead + 1] == 0) ++lead;
  // This also keeps the comparison below inside the take.
  ASSERT_GE(t.size() / 2, lead + frames) << "the take is short";
  size_t same = 0;
  // Source frames are four samples wide: take frame lead + 5 is checked against samples 22 and 23.
  // The count stops at the first difference, so a failure names that frame.
  while (same < frames && t[2 * (lead + same)] == source[4 * same + 2] && t[2 * (lead + same) + 1] == source[4 * same + 3])
    ++same;
  EXPECT_EQ(same, frames);
}

}  // namespace
