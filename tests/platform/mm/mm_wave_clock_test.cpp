// Wave devices on the other clock modes: the automatic clock stays exact while threads wait for
// buffers and for a synchronous sound; the real clock plays in real time.
#include "alloc_count.h"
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

namespace {

// Times the thread of the multimedia engine has gone to sleep, voluntarily or not.
long EngineThreadSwitches() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (ReadAll(task.path().string() + "/comm").rfind("qk-mm-engine", 0) != 0) continue;
    std::ifstream in(task.path().string() + "/status");
    long n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find("ctxt_switches:") != std::string::npos) n += std::atol(line.c_str() + line.find(':') + 1);
    return n;
  }
  return -1;
}

}  // namespace

// An output wakes the engine once a buffer, not once a quantum, while its position still moves a
// quantum at a time and each buffer is done at the quantum that ends it.
TEST_F(WaveTest, AnOutputWakesTheEngineOnceABuffer) {
  Configure("[waveout.0]\nbackend=wav:out.wav\nquantum=1\n");
  WAVEFORMATEX f = Pcm(2, 48000, 16);
  HWAVEOUT h = nullptr;
  ASSERT_EQ(waveOutOpen(&h, 0, &f, 0, 0, 0), MMSYSERR_NOERROR);
  std::vector<std::unique_ptr<Buffer>> bufs;
  std::string all;
  for (int i = 0; i < 10; ++i) {
    bufs.push_back(std::make_unique<Buffer>(1920, char('a' + i)));  // 10 ms each
    all += std::string(1920, char('a' + i));
    ASSERT_EQ(waveOutPrepareHeader(h, &bufs.back()->hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(h, &bufs.back()->hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  const long before = EngineThreadSwitches();
  ASSERT_GE(before, 0);
  for (int ms = 1; ms <= 50; ++ms) {
    Advance(1);
    if (ms % 7 == 0) EXPECT_EQ(Bytes(h), DWORD(ms * 192)) << ms;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(bufs[i]->Done(), (i + 1) * 10 <= ms) << ms << " " << i;
  }
  // Each buffer is one wake (and a little more for the test's own calls into the engine), where
  // a wake a quantum made 50.
  EXPECT_LT(EngineThreadSwitches() - before, 20);
  // A reset takes what has played by now; the rest goes back.
  Advance(3);
  EXPECT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
  for (auto& b : bufs) EXPECT_TRUE(b->Done());
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  EXPECT_EQ(DataChunk(Path("out.wav")), all.substr(0, 53 * 192));
}

namespace {

// A client that keeps four 4-ms buffers queued on an output and waits for them on its event, as a
// render thread does, noting the clock time it finds each buffer done at. It writes `total`
// buffers and leaves once `plays` of them are done (the rest still queued).
struct EventClient {
  static constexpr DWORD kBytes = 768;  // 4 ms at 48 kHz stereo 16-bit
  HWAVEOUT h = nullptr;
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::vector<std::unique_ptr<Buffer>> bufs;
  int total = 0, plays = 0, written = 0;
  std::vector<DWORD> doneAt;
  std::string all;  // every byte written, in order

  ~EventClient() { CloseHandle(ev); }
  bool Write(Buffer& b) {
    std::fill(b.bytes.begin(), b.bytes.end(), char('a' + written++ % 26));
    all.append(b.bytes.data(), b.bytes.size());
    return waveOutWrite(h, &b.hdr, sizeof(WAVEHDR)) == MMSYSERR_NOERROR;
  }
  static DWORD WINAPI Run(LPVOID self) {
    auto* c = static_cast<EventClient*>(self);
    size_t next = 0;
    while (int(c->doneAt.size()) < c->plays) {
      if (WaitForSingleObject(c->ev, 1000) != WAIT_OBJECT_0) return 1;
      for (; c->bufs[next]->Done() && int(c->doneAt.size()) < c->plays; next = (next + 1) % c->bufs.size()) {
        c->doneAt.push_back(timeGetTime());
        if (c->written < c->total && !c->Write(*c->bufs[next])) return 2;
      }
    }
    return 0;
  }
};

}  // namespace

// A thread that waits on an output's event ends the output's buffers itself, at the quantum that
// ends each, so the engine wakes only as the backstop at the queue's end. Once it stops waiting
// the engine plays the queue out and finds it dry at the same point.
TEST_F(WaveTest, AWaitOnAnOutputsEventEndsItsBuffers) {
  Configure("[waveout.0]\nbackend=wav:out.wav\nquantum=1\n");
  WAVEFORMATEX f = Pcm(2, 48000, 16);
  EventClient c;
  c.total = 44;
  c.plays = 40;
  ASSERT_EQ(waveOutOpen(&c.h, 0, &f, DWORD_PTR(c.ev), 0, CALLBACK_EVENT), MMSYSERR_NOERROR);
  const QKPLAT_WAVESTATS before = Stats(false, 0);
  const DWORD start = timeGetTime();
  for (int i = 0; i < 4; ++i) {
    c.bufs.push_back(std::make_unique<Buffer>(EventClient::kBytes));
    ASSERT_EQ(waveOutPrepareHeader(c.h, &c.bufs.back()->hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_TRUE(c.Write(*c.bufs.back()));
  }
  long switches = EngineThreadSwitches();
  for (int i = 0; i < 1000 && switches < 0; ++i) {  // the engine thread names itself when it starts
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    switches = EngineThreadSwitches();
  }
  ASSERT_GE(switches, 0);
  HANDLE thread = CreateThread(nullptr, 0, &EventClient::Run, &c, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  for (int ms = 1; ms <= 180; ++ms) Advance(1);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeThread(thread, &code);
  CloseHandle(thread);
  EXPECT_EQ(code, 0u);
  ASSERT_EQ(c.doneAt.size(), 40u);
  for (int k = 0; k < 40; ++k) EXPECT_EQ(c.doneAt[k] - start, DWORD(4 * (k + 1))) << k;
  // Waking the engine for each buffer made about 90 (two a buffer); the backstop makes 10-25.
  EXPECT_LT(EngineThreadSwitches() - switches, 45);
  // The last four played out by the engine, then the queue ran dry.
  for (auto& b : c.bufs) EXPECT_TRUE(b->Done());
  EXPECT_EQ(Bytes(c.h), 44 * EventClient::kBytes);
  EXPECT_EQ(Stats(false, 0).underruns, before.underruns + 1);
  EXPECT_EQ(waveOutClose(c.h), MMSYSERR_NOERROR);
  EXPECT_EQ(DataChunk(Path("out.wav")), c.all);
}

// A stream that runs dry and is fed again allocates nothing once it has done so once: the
// underrun's note is formatted on the stack, and the engine thread, woken by the new deadline,
// waits again on the event it waited on before.
TEST_F(WaveTest, AnUnderrunAndTheRefillAllocateNothing) {
  if (!qktest::AllocCounting()) GTEST_SKIP() << "a sanitizer build counts no allocations";
  Configure("[waveout.0]\nbackend=null\nquantum=1\n");
  WAVEFORMATEX f = Pcm(2, 48000, 16);
  HWAVEOUT h = nullptr;
  ASSERT_EQ(waveOutOpen(&h, 0, &f, 0, 0, 0), MMSYSERR_NOERROR);
  Buffer b(384);  // 2 ms
  ASSERT_EQ(waveOutPrepareHeader(h, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  const DWORD underruns = Stats(false, 0).underruns;
  // The automatic clock: the virtual one's advance keeps a list of the threads it wakes.
  ASSERT_TRUE(QkPlat_SetClockMode("auto"));
  QkPlat_RegisterClockThread(TRUE);
  auto playDry = [&] {
    ASSERT_EQ(waveOutWrite(h, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    Sleep(4);
  };
  playDry();  // the first run makes what the later ones reuse
  qktest::ResetAllAllocs();
  qktest::CountAllAllocs(true);
  playDry();
  playDry();
  qktest::CountAllAllocs(false);
  QkPlat_RegisterClockThread(FALSE);
  EXPECT_EQ(qktest::AllAllocs(), 0);
  EXPECT_EQ(Stats(false, 0).underruns, underruns + 3);
  EXPECT_TRUE(b.Done());
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}
