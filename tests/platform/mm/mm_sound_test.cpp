// System sounds: aliases of the registry's sound scheme and the default sound, a sound holding an
// exclusive device until it is stopped (the retry of an open after MessageBeep and a stopping
// PlaySoundW), synchronous and looping sounds, and MessageBeep's count.
#include "wave_fixture.h"

using namespace wavetest;

namespace {

class SoundTest : public WaveTest {
 protected:
  void SetUp() override {
    WaveTest::SetUp();
    // 100 ms of a sound at 8 kHz mono 16-bit, and another of 50 ms, made by sox once.
    static std::string dingFile, chordFile;
    if (dingFile.empty()) {
      int status = -1;
      std::string out = Shell("cd '" + dir_ + "' && sox -D -n -r 8000 -c 1 -b 16 ding.wav synth 0.1 sine 500 && " +
                                  "sox -D -n -r 8000 -c 1 -b 16 chord.wav synth 0.05 sine 300",
                              &status);
      ASSERT_EQ(status, 0) << out;
      dingFile = ReadAll(Path("ding.wav"));
      chordFile = ReadAll(Path("chord.wav"));
    }
    WriteAll(Path("ding.wav"), dingFile);
    WriteAll(Path("chord.wav"), chordFile);
    ding_ = DataChunk(Path("ding.wav"));
    chord_ = DataChunk(Path("chord.wav"));
    ASSERT_EQ(ding_.size(), 1600u);
    ASSERT_EQ(chord_.size(), 800u);
    Configure("[waveout.0]\nbackend=wav:sink.wav\n");
  }
  std::u16string File(const std::string& name) const { return qkplat::Utf8ToUtf16(Path(name)); }
  // What the device played, once it is closed.
  std::string Sink() const { return DataChunk(Path("sink.wav")); }
  static MMRESULT TryOpen() {
    WAVEFORMATEX f = Pcm(2, 48000, 16);
    HWAVEOUT h = nullptr;
    MMRESULT r = waveOutOpen(&h, 0, &f, 0, 0, 0);
    if (!r) waveOutClose(h);
    return r;
  }

  std::string ding_, chord_;
};

}  // namespace

TEST_F(SoundTest, ASoundHoldsAnExclusiveDeviceUntilStopped) {
  SetAlias(u"SystemExclamation", File("ding.wav"));
  ASSERT_TRUE(sndPlaySoundW(u"SystemExclamation", SND_ASYNC));
  EXPECT_EQ(Stats(false, 0).openHandles, 1u);
  EXPECT_EQ(TryOpen(), MMSYSERR_ALLOCATED);
  Advance(30);
  EXPECT_EQ(TryOpen(), MMSYSERR_ALLOCATED);
  EXPECT_TRUE(PlaySoundW(nullptr, nullptr, 0));
  EXPECT_EQ(TryOpen(), MMSYSERR_NOERROR);
  // A sound that plays out frees the device by itself; the sink got all of it.
  ASSERT_TRUE(sndPlaySoundW(u"SystemExclamation", SND_ASYNC));
  Advance(100);
  EXPECT_EQ(Stats(false, 0).openHandles, 0u);
  EXPECT_EQ(Sink(), ding_);
  EXPECT_EQ(TryOpen(), MMSYSERR_NOERROR);
}

// What a device does when its open fails: beep, stop the system sound, try once more.
TEST_F(SoundTest, OpenRetriedAfterMessageBeepAndAStoppingPlaySound) {
  SetAlias(u"SystemDefault", File("chord.wav"));
  SetAlias(u"SystemAsterisk", File("ding.wav"));
  ASSERT_TRUE(sndPlaySoundW(u"SystemAsterisk", SND_ASYNC));
  UINT before = QkPlat_GetMessageBeepCount(nullptr);
  EXPECT_EQ(TryOpen(), MMSYSERR_ALLOCATED);
  EXPECT_TRUE(MessageBeep(0));  // plays the default sound, which holds the device in turn
  UINT type = 99;
  EXPECT_EQ(QkPlat_GetMessageBeepCount(&type), before + 1);
  EXPECT_EQ(type, 0u);
  EXPECT_EQ(TryOpen(), MMSYSERR_ALLOCATED);
  EXPECT_TRUE(PlaySoundW(nullptr, nullptr, 0));
  EXPECT_EQ(TryOpen(), MMSYSERR_NOERROR);
  EXPECT_TRUE(MessageBeep(0xFFFFFFFF));  // a simple beep: counted, nothing played
  EXPECT_EQ(QkPlat_GetMessageBeepCount(&type), before + 2);
  EXPECT_EQ(type, 0xFFFFFFFFu);
  EXPECT_EQ(Stats(false, 0).openHandles, 0u);
}

TEST_F(SoundTest, NamesResolveThroughTheSchemeWithTheDefaultAsFallBack) {
  SetAlias(u"SystemDefault", File("chord.wav"));
  SetAlias(u"SystemQuestion", u"");  // an alias that plays nothing
  struct Case {
    const char16_t* name;
    DWORD flags;
    BOOL result;
    const std::string* played;
  };
  std::u16string ding = File("ding.wav");
  const Case cases[] = {
      {u"NoSuchAlias", SND_ASYNC, TRUE, &chord_},
      {u"NoSuchAlias", SND_ASYNC | SND_NODEFAULT, FALSE, nullptr},
      {ding.c_str(), SND_ASYNC, TRUE, &ding_},
      {ding.c_str(), SND_ASYNC | SND_FILENAME, TRUE, &ding_},
      {ding.c_str(), SND_ASYNC | SND_ALIAS | SND_NODEFAULT, FALSE, nullptr},
      {u"SystemDefault", SND_ASYNC | SND_FILENAME | SND_NODEFAULT, FALSE, nullptr},
      {u"SystemQuestion", SND_ASYNC, TRUE, nullptr},
      {u"SystemDefault", SND_ASYNC | SND_MEMORY, FALSE, nullptr},
      {u"SystemDefault", SND_ASYNC | SND_RESOURCE, FALSE, nullptr},
      {u"SystemDefault", SND_LOOP, FALSE, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(qkplat::Utf16ToUtf8(c.name) + " " + std::to_string(c.flags));
    EXPECT_EQ(PlaySoundW(c.name, nullptr, c.flags), c.result);
    Advance(200);
    EXPECT_EQ(Stats(false, 0).openHandles, 0u);
    if (c.played) {
      EXPECT_EQ(Sink(), *c.played);
    }
    std::filesystem::remove(Path("sink.wav"));
  }
  // Without a default sound, a missing one plays nothing.
  ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"AppEvents\\Schemes\\Apps\\.Default\\SystemDefault"), ERROR_SUCCESS);
  EXPECT_FALSE(sndPlaySoundW(u"NoSuchAlias", SND_ASYNC));
  WCHAR name[32];
  UINT flags = 0;
  ASSERT_TRUE(QkPlat_GetLastSoundRequest(name, 32, &flags));
  EXPECT_EQ(qkplat::Utf16ToUtf8(name), "NoSuchAlias");
  EXPECT_EQ(flags, SND_ASYNC);
}

namespace {
struct SyncPlay {
  std::u16string file;
  BOOL result = FALSE;
  DWORD returnedAt = 0;
};
DWORD WINAPI PlaySync(LPVOID p) {
  auto* s = static_cast<SyncPlay*>(p);
  s->result = PlaySoundW(s->file.c_str(), nullptr, SND_FILENAME | SND_SYNC);
  s->returnedAt = timeGetTime();
  return 0;
}
}  // namespace

TEST_F(SoundTest, SynchronousSoundReturnsWhenItHasPlayed) {
  SyncPlay s;
  s.file = File("ding.wav");
  DWORD start = timeGetTime();
  HANDLE t = CreateThread(nullptr, 0, PlaySync, &s, 0, nullptr);
  Advance(250);
  ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  CloseHandle(t);
  EXPECT_TRUE(s.result);
  EXPECT_EQ(s.returnedAt - start, 100u);
  EXPECT_EQ(Sink(), ding_);
}

TEST_F(SoundTest, LoopingSoundRepeatsUntilStoppedAndNoStopWaitsForIt) {
  std::u16string ding = File("ding.wav");
  ASSERT_TRUE(PlaySoundW(ding.c_str(), nullptr, SND_FILENAME | SND_ASYNC | SND_LOOP));
  Advance(300);
  EXPECT_FALSE(PlaySoundW(File("chord.wav").c_str(), nullptr, SND_FILENAME | SND_ASYNC | SND_NOSTOP));
  EXPECT_TRUE(PlaySoundW(nullptr, nullptr, 0));
  EXPECT_EQ(Sink(), ding_ + ding_ + ding_);
  EXPECT_EQ(Stats(false, 0).underruns, 0u);  // one seamless stream
  EXPECT_TRUE(PlaySoundW(File("chord.wav").c_str(), nullptr, SND_FILENAME | SND_ASYNC | SND_NOSTOP));
  Advance(50);
  EXPECT_EQ(Sink(), chord_);
}
