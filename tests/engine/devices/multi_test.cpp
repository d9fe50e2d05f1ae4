// Multi-channel devices: the ports of a card and of the surround device, the device's channel
// count from the open ports, and where each port's audio lands in the interleaved stream.
#include "base/qkresult.h"
#include "devices_fixture.h"

using namespace devtest;

namespace {

// Plays a different constant through each opened port, so a sample's value in the output file
// tells which port wrote it. The fixture's Advance drives the time.
class MultiTest : public DevicesTest {
 protected:
  // dev_ holds the reference the test took with AddRef. A test that releases its device itself has
  // to set dev_ to null first, or it would be released twice.
  void TearDown() override {
    for (auto* s : sources_) delete s;
    if (dev_) dev_->Release();
    DevicesTest::TearDown();
  }
  // Opens ports (by index) of the device, each playing its own constant, runs 200 ms and
  // returns the sink's samples.
  std::vector<int16_t> Play(CWaveAudioDevice* dev, const std::vector<int>& ports, WORD* channels) {
    dev_ = dev;
    // Open refuses a device that has not been enabled, so this comes first.
    dev->Enable();
    dev->SetBufferDuration(500000, 2);
    WAVEFORMATEX f = MakePcm(2, 48000, 16);
    EXPECT_EQ(dev->Open(&f, nullptr, 0), S_OK);
    std::vector<IAudioOut*> opened;
    for (int p : ports) {
      auto* src = new Source;
      // Port 0 plays 1000 and port 3 plays 4000; the value 0 is left to mean silence.
      src->constant = int16_t(1000 * (p + 1));
      sources_.push_back(src);
      IAudioOut* port = dev->Outputs()[p];
      WAVEFORMATEX pf = MakePcm(2, 48000, 16);
      LONGLONG latency = 500000;
      EXPECT_EQ(port->Open(&pf, nullptr, nullptr, nullptr, &latency, Source::Callback, ULONGLONG(src)), S_OK);
      opened.push_back(port);
    }
    // Comes after the ports are opened, because the open ports decide how many channels the device
    // gets.
    EXPECT_EQ(dev->OpenDevice(), S_OK);
    *channels = dev->DeviceFormat().nChannels;
    for (auto* port : opened) EXPECT_EQ(port->Cue(), S_OK);
    EXPECT_EQ(dev->Cue(), S_OK);
    for (auto* port : opened) EXPECT_EQ(port->Start(0), S_OK);
    EXPECT_EQ(dev->Start(), S_OK);
    LONGLONG last = 0;
    // Eight steps of 25 ms make the 200 ms. The position may stand still between two steps but
    // must not run backwards.
    for (int i = 0; i < 8; ++i) {
      Advance(25);
      LONGLONG t = 0;
      DWORD valid = 0;
      dev->GetPositionTime(&t, &valid);
      EXPECT_GE(t, last);
      last = t;
    }
    EXPECT_GT(last, 0);
    // Stopping, closing the ports, closing the device and the final Close undo the set-up in
    // reverse. The file is read only after that.
    EXPECT_EQ(dev->Stop(), S_OK);
    for (auto* port : opened) EXPECT_EQ(port->Close(), S_OK);
    EXPECT_EQ(dev->CloseDevice(), S_OK);
    EXPECT_EQ(dev->Close(), S_OK);
    return Samples16(DataChunk(Path("out.wav")));
  }
  CWaveAudioDevice* dev_ = nullptr;
  std::vector<Source*> sources_;
};

TEST_F(MultiTest, ATenChannelCardHasFivePortsNamedByTheirChannels) {
  Configure("[waveout.0]\nname=Card\nchannels=10\n");
  auto* dev = new CWaveAudioDevice(0);
  dev->AddRef();
  dev_ = dev;
  ASSERT_EQ(dev->Init(10), S_OK);
  // ins starts at 9 to show that the call really writes the 0.
  DWORD outs = 0, ins = 9;
  dev->GetPortCounts(&outs, &ins);
  EXPECT_EQ(outs, 5u);
  EXPECT_EQ(ins, 0u) << "no wave-in device of the same card";
  IEnumAudioOut* e = nullptr;
  ASSERT_EQ(dev->EnumOutputs(&e), S_OK);
  // Port i covers channels 2i + 1 and 2i + 2, counted from 1, so the last of the five is 9/10.
  const char* names[] = {"Card 1/2", "Card 3/4", "Card 5/6", "Card 7/8", "Card 9/10"};
  for (const char* n : names) {
    IAudioOut* port = nullptr;
    ASSERT_EQ(e->Next(1, &port, nullptr), S_OK);
    WCHAR name[64];
    port->GetDeviceName(name, 64);
    EXPECT_EQ(Utf8(name), n);
    port->Release();
  }
  e->Release();
}

TEST_F(MultiTest, PortsZeroAndThreeOpenTheDeviceWithEightChannelsAndTheMiddleStaysSilent) {
  Configure("[waveout.0]\nname=Card\nchannels=10\nbackend=wav:" + Path("out.wav") + "\n");
  auto* dev = new CWaveAudioDevice(0);
  dev->AddRef();
  ASSERT_EQ(dev->Init(10), S_OK);
  WORD channels = 0;
  std::vector<int16_t> s = Play(dev, {0, 3}, &channels);
  // Port 3 feeds channels 7 and 8, so the device needs 8 of the card's 10. The unopened ports 1
  // and 2 lie in between and still take their places in the frame.
  EXPECT_EQ(channels, 8);
  ASSERT_GE(s.size(), 8u * 4800);
  // Walks frame by frame, eight samples each: indices 0 and 1 belong to port 0, indices 6 and 7 to
  // port 3.
  for (size_t i = 0; i < s.size(); i += 8) {
    ASSERT_EQ(s[i], 1000);
    ASSERT_EQ(s[i + 1], 1000);
    for (int c = 2; c < 6; ++c) ASSERT_EQ(s[i + c], 0) << "frame " << i / 8 << " channel " << c;
    ASSERT_EQ(s[i + 6], 4000);
    ASSERT_EQ(s[i + 7], 4000);
  }
  // sox agrees that channels 3 to 6 are silent.
  std::string stats = Shell("sox '" + Path("out.wav") + "' -n remix 3-6 stats");
  EXPECT_NE(stats.find("Max level   0.000000"), std::string::npos) << stats;
}

TEST_F(MultiTest, SurroundMasksGivePortsOnTheirChannels) {
  const struct {
    DWORD mask;
    std::vector<const char*> names;
    WORD channels;
  } cases[] = {
      {63, {"Left/Right Front", "Center/LFE", "Left/Right Rear"}, 6},
      {0xFF, {"Left/Right Front", "Center/LFE", "Left/Right Rear", "Left/Right of Center"}, 8},
      // Without the centre pair the back pair takes the second place (channels 2 and 3).
      {0x33, {"Left/Right Front", "Left/Right Rear"}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    Configure("[waveout.0]\nname=Card\nchannels=8\nbackend=wav:" + Path("out.wav") + "\n");
    auto* dev = new CWaveSurroundDevice();
    dev->AddRef();
    ASSERT_EQ(dev->Init(6), S_OK);
    // Starting from 63 makes the other masks replace a port list that is already built.
    EXPECT_EQ(dev->SetChannelMask(63), S_OK);
    ASSERT_EQ(dev->SetChannelMask(c.mask), S_OK);
    dev->SetFormatChannelMask(c.mask);
    ASSERT_EQ(dev->Outputs().size(), c.names.size());
    std::vector<int> all;
    for (size_t i = 0; i < c.names.size(); ++i) {
      WCHAR name[64];
      dev->Outputs()[i]->GetDeviceName(name, 64);
      EXPECT_EQ(Utf8(name), c.names[i]);
      all.push_back(int(i));
    }
    WORD channels = 0;
    std::vector<int16_t> s = Play(dev, all, &channels);
    // The device is released inside the loop, so TearDown must not find it again.
    dev_ = nullptr;
    dev->Release();
    ASSERT_EQ(channels, c.channels);
    ASSERT_GE(s.size(), size_t(channels) * 4800);
    // Ports fill the stream without gaps, so channel ch belongs to port ch / 2. With mask 0x33 the
    // rear pair is port 1 and plays 2000 on channels 2 and 3.
    for (size_t i = 0; i < s.size(); i += channels)
      for (int ch = 0; ch < channels; ++ch) ASSERT_EQ(s[i + ch], 1000 * (ch / 2 + 1)) << "channel " << ch;
  }
}

TEST_F(MultiTest, StartWithoutCueAndOpenWhileDisabledAreRefused) {
  Configure("[waveout.0]\nname=Card\nchannels=4\n");
  auto* dev = new CWaveAudioDevice(0);
  dev->AddRef();
  dev_ = dev;
  ASSERT_EQ(dev->Init(4), S_OK);
  WAVEFORMATEX f = MakePcm(2, 48000, 16);
  EXPECT_EQ(dev->Open(&f, nullptr, 0), E_UNEXPECTED);
  EXPECT_EQ(dev->IsDisabled(), S_FALSE);
  dev->Enable();
  // Being enabled is not enough: the buffer size is known only once the device has been opened.
  EXPECT_EQ(dev->GetBufferFrames(nullptr, nullptr, nullptr, nullptr), E_UNEXPECTED);
  dev->SetBufferDuration(500000, 2);
  ASSERT_EQ(dev->Open(&f, nullptr, 0), S_OK);
  DWORD frames = 0;
  EXPECT_EQ(dev->GetBufferFrames(&frames, nullptr, nullptr, nullptr), S_OK);
  // 500000 units of 100 ns are 50 ms, which is 2400 frames at 48000 Hz.
  EXPECT_EQ(frames, 2400u);
  EXPECT_EQ(dev->Start(), QK_E_NOTENABLED);
  // The odd starting values show what a device that is not running writes: the time is set to 0
  // and valid is left alone.
  LONGLONG t = 5;
  DWORD valid = 7;
  EXPECT_EQ(dev->GetPositionTime(&t, &valid), S_OK);
  EXPECT_EQ(t, 0);
  EXPECT_EQ(valid, 7u);
  EXPECT_EQ(dev->Close(), S_OK);
}

}  // namespace

namespace {

TEST_F(MultiTest, StartImmediateRunsLikeCueAndStart) {
  Configure("[waveout.0]\nname=Card\nchannels=4\nbackend=wav:" + Path("out.wav") + "\n");
  auto* dev = new CWaveAudioDevice(0);
  dev->AddRef();
  dev_ = dev;
  ASSERT_EQ(dev->Init(4), S_OK);
  dev->Enable();
  dev->SetBufferDuration(500000, 2);
  WAVEFORMATEX f = MakePcm(2, 48000, 16);
  ASSERT_EQ(dev->Open(&f, nullptr, 0), S_OK);
  // Lives on the stack, so the port that calls it has to be closed before the test returns.
  Source src;
  src.constant = 77;
  IAudioOut* port = dev->Outputs()[1];
  LONGLONG latency = 500000;
  ASSERT_EQ(port->Open(&f, nullptr, nullptr, nullptr, &latency, Source::Callback, ULONGLONG(&src)), S_OK);
  ASSERT_EQ(dev->OpenDevice(), S_OK);
  ASSERT_EQ(port->Cue(), S_OK);
  ASSERT_EQ(port->Start(0), S_OK);
  // Takes the place of the device's Cue and Start; the port itself is still cued and started
  // beforehand.
  ASSERT_EQ(dev->StartImmediate(), S_OK);
  Advance(300);
  EXPECT_GE(dev->BuffersWritten(), 10u) << "the device thread refills after an immediate start";
  LONGLONG t = 0;
  dev->GetPositionTime(&t, nullptr);
  EXPECT_EQ(t, 300 * kMs);
  ASSERT_EQ(dev->Stop(), S_OK);
  ASSERT_EQ(port->Close(), S_OK);
  ASSERT_EQ(dev->CloseDevice(), S_OK);
  ASSERT_EQ(dev->Close(), S_OK);
  std::vector<int16_t> s = Samples16(DataChunk(Path("out.wav")));
  // 300 ms are 14400 frames at 48000 Hz; at least 14000 of them must be in the file.
  ASSERT_GE(s.size(), 4u * 14000);
  // Port 1 owns channels 2 and 3. Port 0 is not open, yet its pair is still part of the
  // four-channel frame and stays silent.
  for (size_t i = 0; i < s.size(); i += 4) {
    ASSERT_EQ(s[i], 0);
    ASSERT_EQ(s[i + 2], 77);
  }
}

}  // namespace
