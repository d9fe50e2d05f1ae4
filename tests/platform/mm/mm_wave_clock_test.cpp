// Wave devices on the other clock modes: the automatic clock stays exact while threads wait for
// buffers and for a synchronous sound; the real clock plays in real time.
#include "wave_fixture.h"

using namespace wavetest;

namespace {

// Plays `count` headers of 10 ms at 48 kHz stereo 16-bit with CALLBACK_EVENT and waits for each.
void PlayAndWait(int count) {
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  WAVEFORMATEX f = Pcm(2, 48000, 16);
  HWAVEOUT h = nullptr;
  ASSERT_EQ(waveOutOpen(&h, 0, &f, DWORD_PTR(ev), 0, CALLBACK_EVENT), MMSYSERR_NOERROR);
  std::vector<std::unique_ptr<Buffer>> bufs;
  for (int i = 0; i < count; ++i) {
    bufs.push_back(std::make_unique<Buffer>(1920));
    ASSERT_EQ(waveOutPrepareHeader(h, &bufs.back()->hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(h, &bufs.back()->hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  for (auto& b : bufs)
    while (!b->Done()) ASSERT_EQ(WaitForSingleObject(ev, 5000), WAIT_OBJECT_0);
  MMTIME t{};
  t.wType = TIME_BYTES;
  EXPECT_EQ(waveOutGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
  EXPECT_EQ(t.u.cb, 1920u * count);
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  CloseHandle(ev);
}

}  // namespace

TEST_F(WaveTest, AutomaticClockStaysExactWhileThreadsWait) {
  Configure("[waveout.0]\nbackend=wav:out.wav\n");
  ASSERT_TRUE(QkPlat_SetClockMode("auto"));
  QkPlat_RegisterClockThread(TRUE);
  DWORD start = timeGetTime();
  PlayAndWait(100);
  EXPECT_EQ(timeGetTime() - start, 1000u);
  // A synchronous sound returns when it has played, 250 ms later.
  WAVEFORMATEX f = Pcm(1, 8000, 16);
  qkplat::SampleFormat s;
  ASSERT_TRUE(qkplat::ParseWaveFormat(&f, sizeof f, &s));
  qkplat::WavWriter w;
  std::string error;
  ASSERT_TRUE(w.Create(Path("beep.wav"), s, &error)) << error;
  ASSERT_TRUE(w.Write(std::string(4000, '\x10').data(), 4000));
  w.Close();
  start = timeGetTime();
  EXPECT_TRUE(PlaySoundW(qkplat::Utf8ToUtf16(Path("beep.wav")).c_str(), nullptr, SND_FILENAME));
  EXPECT_EQ(timeGetTime() - start, 250u);
  QkPlat_RegisterClockThread(FALSE);
  EXPECT_EQ(DataChunk(Path("out.wav")), std::string(4000, '\x10'));
}

TEST_F(WaveTest, RealClockPlaysInRealTime) {
  ASSERT_TRUE(QkPlat_SetClockMode("real"));
  DWORD start = timeGetTime();
  PlayAndWait(5);
  DWORD took = timeGetTime() - start;
  EXPECT_GE(took, 49u);
  EXPECT_LT(took, 2000u);
}
