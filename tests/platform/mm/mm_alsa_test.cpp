// ALSA devices without a sound card: a private ALSA configuration (a file plugin over the null
// device writing WAV, an input file for capture, a device that takes only 16-bit integers), the
// default table with and without the library, the format table, and MIDI bytes to sequencer events
// and back. A loop through the sequencer's "Midi Through" port runs only where there is a
// sequencer.
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "midi_fixture.h"
#include "platform/mm/mm_alsa.h"

using namespace wavetest;

namespace {

std::chrono::steady_clock::time_point Now() { return std::chrono::steady_clock::now(); }

// ALSA reads its configuration's path from the environment on whichever thread opens a device, and
// the device engine of earlier tests keeps running. Adding or removing a variable may move the whole
// environment under such a reader; changing the value of one that exists does not. So the variable
// exists from before the first thread starts (empty: ALSA's own configuration) and the tests only
// change its value.
const bool kAlsaPathExists = setenv("ALSA_CONFIG_PATH", "", 0) == 0;

class AlsaTest : public WaveTest {
 protected:
  void SetUp() override {
    WaveTest::SetUp();
    ASSERT_NE(qkplat::Alsa(), nullptr) << "libasound.so.2 is needed (scripts/bootstrap installs it)";
    // ALSA runs on real time.
    ASSERT_TRUE(QkPlat_SetClockMode("real"));
    WriteAll(Path("in.raw"), InputBytes());
    UseConfig("sink");
  }
  // A private ALSA configuration whose "default" is `defaultPcm`. Each gets a file of its own:
  // the library reads its configuration again when the list of files changes.
  void UseConfig(const std::string& defaultPcm) {
    std::string file = Path("asound-" + std::to_string(++configs_) + ".conf");
    WriteAll(file,
             "pcm.nul { type null }\n"
             "pcm.sink { type file slave.pcm \"nul\" file \"" + Path("out.wav") + "\" format \"wav\" }\n"
             "pcm.source { type file slave.pcm \"nul\" file \"/dev/null\" infile \"" + Path("in.raw") + "\" }\n"
             "pcm.int16 { type linear slave { pcm \"nul\" format S16_LE } }\n"
             "pcm.nocard { type hw card 31 }\n"
             "pcm.default \"" + defaultPcm + "\"\n");
    setenv("ALSA_CONFIG_PATH", file.c_str(), 1);
  }
  void TearDown() override {
    qkplat::SetAlsaUnavailable(false);
    QkPlat_SetClockMode("virtual");  // the default table of the fixture's check holds no ALSA device
    WaveTest::TearDown();
    setenv("ALSA_CONFIG_PATH", "", 1);
  }

  // 0.3 s of 16-bit stereo at 48 kHz that no two frames share.
  static std::string InputBytes() {
    std::string b(57600, '\0');
    for (size_t i = 0; i < b.size() / 2; ++i) {
      uint16_t v = uint16_t(i * 7 + 3);
      b[2 * i] = char(v & 0xFF);
      b[2 * i + 1] = char(v >> 8);
    }
    return b;
  }

  std::vector<std::u16string> Names(bool input) {
    std::vector<std::u16string> names;
    UINT n = input ? waveInGetNumDevs() : waveOutGetNumDevs();
    for (UINT i = 0; i < n; ++i) {
      WAVEOUTCAPSW out{};
      WAVEINCAPSW in{};
      EXPECT_EQ(input ? waveInGetDevCapsW(i, &in, sizeof in) : waveOutGetDevCapsW(i, &out, sizeof out),
                MMSYSERR_NOERROR);
      names.push_back(input ? in.szPname : out.szPname);
    }
    return names;
  }

  // Waits (real time) until a header is done.
  static bool WaitDone(const Buffer& b, int ms = 3000) {
    auto end = Now() + std::chrono::milliseconds(ms);
    while (!b.Done() && Now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return b.Done();
  }

  int configs_ = 0;
};

TEST_F(AlsaTest, ASinePlayedIsInThePluginsFileSampleForSample) {
  Configure("[waveout.0]\nname=Sink\nbackend=alsa:sink\n");
  WAVEFORMATEX f = Pcm(2, 48000, 16);
  qkplat::SampleFormat sf;
  ASSERT_TRUE(qkplat::ParseWaveFormat(&f, sizeof f, &sf));
  HWAVEOUT h = nullptr;
  ASSERT_EQ(waveOutOpen(&h, 0, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  // 0.3 s of a 1 kHz sine in three headers of uneven sizes (not whole periods). The second comes
  // once the first has started playing: the device then holds what is left of the first (about
  // 80 ms, four 20 ms periods) and the first's last frame shares a period with the second's start.
  std::vector<std::unique_ptr<Buffer>> bufs;
  uint64_t frames = 0;
  for (size_t n : {4801u, 5000u, 4599u}) {
    bufs.push_back(std::make_unique<Buffer>(n * 4));
    qkplat::FillSine(sf, bufs.back()->bytes.data(), n, 1000, frames);
    frames += n;
    ASSERT_EQ(waveOutPrepareHeader(h, &bufs.back()->hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(h, &bufs.back()->hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    if (frames == 4801) {
      const auto end = Now() + std::chrono::seconds(3);
      MMTIME t{};
      t.wType = TIME_SAMPLES;
      while ((waveOutGetPosition(h, &t, sizeof t), t.u.sample < 1100) && Now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  for (auto& b : bufs) {
    ASSERT_TRUE(WaitDone(*b));
    EXPECT_EQ(waveOutUnprepareHeader(h, &b->hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  ASSERT_EQ(waveOutClose(h), MMSYSERR_NOERROR);

  // libsndfile reads the plugin's file: the sine from its first sample, then silence only.
  int status = -1;
  std::string out = Shell("sndfile-convert -pcm16 '" + Path("out.wav") + "' '" + Path("out.raw") + "'", &status);
  ASSERT_EQ(status, 0) << out;
  std::string info = Shell("sndfile-info '" + Path("out.wav") + "'");
  EXPECT_NE(info.find("Channels    : 2"), std::string::npos) << info;
  EXPECT_NE(info.find("Sample Rate : 48000"), std::string::npos) << info;
  std::string played = ReadAll(Path("out.raw")), sent;
  for (auto& b : bufs) sent.append(b->bytes.data(), b->bytes.size());
  ASSERT_GE(played.size(), sent.size());
  EXPECT_TRUE(played.compare(0, sent.size(), sent) == 0) << "the file holds other samples";
  EXPECT_EQ(played.find_first_not_of('\0', sent.size()), std::string::npos) << "more than silence after it";
}

TEST_F(AlsaTest, CaptureDeliversTheInputFile) {
  Configure("[wavein.0]\nname=Source\nbackend=alsa:source\n");
  WAVEFORMATEX f = Pcm(2, 48000, 16);
  HWAVEIN h = nullptr;
  ASSERT_EQ(waveInOpen(&h, 0, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  Buffer a(19200, 0x55), b(20000, 0x55);  // 0.1 s, then a part of a frame more
  for (Buffer* x : {&a, &b}) {
    ASSERT_EQ(waveInPrepareHeader(h, &x->hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInAddBuffer(h, &x->hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
  ASSERT_TRUE(WaitDone(a));
  ASSERT_TRUE(WaitDone(b));
  EXPECT_EQ(waveInReset(h), MMSYSERR_NOERROR);
  std::string want = InputBytes();
  EXPECT_EQ(a.hdr.dwBytesRecorded, 19200u);
  EXPECT_EQ(b.hdr.dwBytesRecorded, 20000u);
  EXPECT_TRUE(std::string(a.bytes.data(), 19200) == want.substr(0, 19200));
  EXPECT_TRUE(std::string(b.bytes.data(), 20000) == want.substr(19200, 20000));
  for (Buffer* x : {&a, &b}) EXPECT_EQ(waveInUnprepareHeader(h, &x->hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
}

TEST_F(AlsaTest, FormatsMapToAlsaAndRefusedOnesGiveBadFormat) {
  struct Case {
    const char* what;
    WAVEFORMATEXTENSIBLE format;
    snd_pcm_format_t alsa;
    MMRESULT onInt16Device;  // a device that takes integers only
  };
  auto plain = [](WORD bits) {
    WAVEFORMATEXTENSIBLE e{};
    e.Format = Pcm(2, 48000, bits);
    return e;
  };
  WAVEFORMATEXTENSIBLE f32 = Extensible(2, 48000, 32, 32, true), f64 = Extensible(2, 48000, 64, 64, true);
  const Case cases[] = {
      {"PCM 8", plain(8), SND_PCM_FORMAT_U8, MMSYSERR_NOERROR},
      {"PCM 16", plain(16), SND_PCM_FORMAT_S16_LE, MMSYSERR_NOERROR},
      {"PCM 24 packed", plain(24), SND_PCM_FORMAT_S24_3LE, MMSYSERR_NOERROR},
      {"PCM 32", plain(32), SND_PCM_FORMAT_S32_LE, MMSYSERR_NOERROR},
      {"extensible 24 in 32", Extensible(2, 48000, 32, 24), SND_PCM_FORMAT_S32_LE, MMSYSERR_NOERROR},
      {"extensible 20 in 24", Extensible(2, 48000, 24, 20), SND_PCM_FORMAT_S24_3LE, MMSYSERR_NOERROR},
      {"float 32", f32, SND_PCM_FORMAT_FLOAT_LE, WAVERR_BADFORMAT},
      {"float 64", f64, SND_PCM_FORMAT_UNKNOWN, WAVERR_BADFORMAT},
  };
  Configure("[waveout.0]\nbackend=alsa:int16\n[waveout.1]\nbackend=alsa:sink\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qkplat::SampleFormat sf;
    ASSERT_TRUE(qkplat::ParseWaveFormat(&c.format.Format, 0, &sf));
    EXPECT_EQ(qkplat::AlsaFormat(sf), c.alsa);
    EXPECT_EQ(waveOutOpen(nullptr, 0, &c.format.Format, 0, 0, WAVE_FORMAT_QUERY), c.onInt16Device);
    HWAVEOUT h = nullptr;
    MMRESULT r = waveOutOpen(&h, 0, &c.format.Format, 0, 0, CALLBACK_NULL);
    EXPECT_EQ(r, c.onInt16Device);
    if (!r) {
      EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
    }
    // The null device behind the file takes whatever the table maps.
    EXPECT_EQ(waveOutOpen(nullptr, 1, &c.format.Format, 0, 0, WAVE_FORMAT_QUERY),
              c.alsa == SND_PCM_FORMAT_UNKNOWN ? WAVERR_BADFORMAT : MMSYSERR_NOERROR);
  }
}

// The position follows real time (within 2 %) and never goes back, also over a pause.
TEST_F(AlsaTest, PositionIsMonotoneAndKeepsRealTime) {
  Configure("[waveout.0]\nbackend=alsa:sink\nposition=samples\n");
  WAVEFORMATEX f = Pcm(2, 48000, 16);
  HWAVEOUT h = nullptr;
  ASSERT_EQ(waveOutOpen(&h, 0, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  Buffer b(48000 * 4 * 4);  // 4 s, more than the test plays
  ASSERT_EQ(waveOutPrepareHeader(h, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  auto samples = [&] {
    MMTIME t{};
    t.wType = TIME_SAMPLES;
    EXPECT_EQ(waveOutGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
    return t.u.sample;
  };
  ASSERT_EQ(waveOutWrite(h, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  auto start = Now();
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  DWORD last = 0, first = samples();
  auto t1 = Now();
  while (Now() - t1 < std::chrono::milliseconds(2000)) {
    DWORD s = samples();
    EXPECT_GE(s, last);
    last = s;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  DWORD second = samples();
  double wall = std::chrono::duration<double>(Now() - t1).count();
  double played = double(second - first) / 48000;
  EXPECT_NEAR(played, wall, 0.02 * wall);
  EXPECT_LE(second, DWORD(std::chrono::duration<double>(Now() - start).count() * 48000 + 48000 * 0.05));

  // Paused, it holds; restarted, it goes on from there.
  ASSERT_EQ(waveOutPause(h), MMSYSERR_NOERROR);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  DWORD paused = samples();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(samples(), paused);
  auto restarted = Now();
  ASSERT_EQ(waveOutRestart(h), MMSYSERR_NOERROR);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Bounded by the time since the restart as it passed (a loaded machine may wake the sleep late).
  const DWORD resumed = samples();
  EXPECT_GT(resumed, paused);
  EXPECT_LE(resumed, paused + DWORD(std::chrono::duration<double>(Now() - restarted).count() * 48000 + 48000 * 0.05));

  ASSERT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
  EXPECT_TRUE(b.Done());
  EXPECT_EQ(samples(), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(samples(), 0u) << "nothing queued since the reset";
  EXPECT_EQ(waveOutUnprepareHeader(h, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

// The automatic clock runs at real rate while an ALSA device plays: a wait for a buffer does not
// jump to its time-out.
TEST_F(AlsaTest, TheAutomaticClockRunsAtRealRateWhileAlsaPlays) {
  Configure("[waveout.0]\nbackend=alsa:sink\n");
  ASSERT_TRUE(QkPlat_SetClockMode("auto"));
  QkPlat_RegisterClockThread(TRUE);
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  WAVEFORMATEX f = Pcm(2, 48000, 16);
  HWAVEOUT h = nullptr;
  ASSERT_EQ(waveOutOpen(&h, 0, &f, DWORD_PTR(ev), 0, CALLBACK_EVENT), MMSYSERR_NOERROR);
  Buffer b(48000 * 4 / 4);  // 250 ms
  ASSERT_EQ(waveOutPrepareHeader(h, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  DWORD start = timeGetTime();
  auto wallStart = Now();
  ASSERT_EQ(waveOutWrite(h, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  while (!b.Done()) ASSERT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
  double took = timeGetTime() - start;
  double wall = std::chrono::duration<double, std::milli>(Now() - wallStart).count();
  EXPECT_GT(took, 50.0);
  EXPECT_LE(took, wall + 5);
  EXPECT_EQ(waveOutUnprepareHeader(h, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  QkPlat_RegisterClockThread(FALSE);
  CloseHandle(ev);
}

TEST_F(AlsaTest, TheDefaultTableHoldsAlsasDefaultFirstWhenItOpens) {
  struct Case {
    const char* defaultPcm;
    bool unavailable;
    bool alsaFirst;
  };
  struct stat st;
  bool cards = stat("/dev/snd", &st) == 0;
  for (const Case& c : {Case{"sink", false, true}, Case{"nocard", false, false}, Case{"sink", true, false}}) {
    SCOPED_TRACE(std::string(c.defaultPcm) + (c.unavailable ? ", no library" : ""));
    UseConfig(c.defaultPcm);
    qkplat::SetAlsaUnavailable(c.unavailable);
    ASSERT_TRUE(QkPlat_SetClockMode("real"));
    ASSERT_EQ(QkPlat_MmLoadConfig(nullptr, nullptr, 0), MMSYSERR_NOERROR);
    std::vector<std::u16string> outs = Names(false), ins = Names(true);
    ASSERT_FALSE(outs.empty());
    if (c.alsaFirst) {
      EXPECT_EQ(outs[0], u"ALSA Default");
      EXPECT_EQ(outs.back(), u"Null Output");
      WAVEOUTCAPSW caps{};
      ASSERT_EQ(waveOutGetDevCapsW(0, &caps, sizeof caps), MMSYSERR_NOERROR);
      EXPECT_TRUE(caps.dwFormats & WAVE_FORMAT_48S16);
    } else if (c.unavailable || !cards) {
      EXPECT_EQ(outs, std::vector<std::u16string>{u"Null Output"});
      EXPECT_EQ(ins, std::vector<std::u16string>{u"Silent Input"});
    } else {
      EXPECT_NE(outs[0], u"ALSA Default");
    }
    // In virtual time there are only the virtual devices.
    ASSERT_TRUE(QkPlat_SetClockMode("virtual"));
    ASSERT_EQ(QkPlat_MmLoadConfig(nullptr, nullptr, 0), MMSYSERR_NOERROR);
    EXPECT_EQ(Names(false), std::vector<std::u16string>{u"Null Output"});
  }
  qkplat::SetAlsaUnavailable(false);
  // An ALSA device of a configuration needs the library.
  qkplat::SetAlsaUnavailable(true);
  WriteAll(Path("mm.ini"), "[waveout.0]\nbackend=alsa:sink\n");
  WCHAR error[256] = {};
  EXPECT_EQ(QkPlat_MmLoadConfig(qkplat::Utf8ToUtf16(Path("mm.ini")).c_str(), error, 256), MMSYSERR_INVALPARAM);
  EXPECT_NE(qkplat::Utf16ToUtf8(error).find("libasound.so.2"), std::string::npos) << qkplat::Utf16ToUtf8(error);
}

// ---- MIDI ---------------------------------------------------------------------------------------

std::vector<uint8_t> AlsaBytes(std::initializer_list<int> l) { return std::vector<uint8_t>(l.begin(), l.end()); }

TEST(AlsaMidiCoding, BytesBecomeSequencerEventsAndBack) {
  const qkplat::AlsaApi* a = qkplat::Alsa();
  ASSERT_NE(a, nullptr);
  struct Case {
    const char* what;
    std::vector<uint8_t> in;
    std::vector<snd_seq_event_type_t> types;
    int channel, a, b;           // of the first event: note/param and velocity/value
    std::vector<uint8_t> back;   // the bytes of the events again (empty: as `in`)
  };
  const Case cases[] = {
      {"note on", AlsaBytes({0x91, 60, 100}), {SND_SEQ_EVENT_NOTEON}, 1, 60, 100, {}},
      {"note off", AlsaBytes({0x8F, 61, 64}), {SND_SEQ_EVENT_NOTEOFF}, 15, 61, 64, {}},
      {"running status", AlsaBytes({0x90, 60, 1, 62, 0}), {SND_SEQ_EVENT_NOTEON, SND_SEQ_EVENT_NOTEON}, 0, 60, 1,
       AlsaBytes({0x90, 60, 1, 0x90, 62, 0})},
      {"poly pressure", AlsaBytes({0xA2, 60, 5}), {SND_SEQ_EVENT_KEYPRESS}, 2, 60, 5, {}},
      {"controller", AlsaBytes({0xB3, 7, 100}), {SND_SEQ_EVENT_CONTROLLER}, 3, 7, 100, {}},
      {"program", AlsaBytes({0xC4, 5}), {SND_SEQ_EVENT_PGMCHANGE}, 4, -1, 5, {}},
      {"channel pressure", AlsaBytes({0xD5, 9}), {SND_SEQ_EVENT_CHANPRESS}, 5, -1, 9, {}},
      {"pitch bend centre", AlsaBytes({0xE6, 0x00, 0x40}), {SND_SEQ_EVENT_PITCHBEND}, 6, -1, 0, {}},
      {"pitch bend low", AlsaBytes({0xE6, 0x00, 0x00}), {SND_SEQ_EVENT_PITCHBEND}, 6, -1, -8192, {}},
      {"pitch bend high", AlsaBytes({0xE6, 0x7F, 0x7F}), {SND_SEQ_EVENT_PITCHBEND}, 6, -1, 8191, {}},
      {"song position", AlsaBytes({0xF2, 0x10, 0x02}), {SND_SEQ_EVENT_SONGPOS}, -1, -1, -1, {}},
      {"clock", AlsaBytes({0xF8}), {SND_SEQ_EVENT_CLOCK}, -1, -1, -1, {}},
      {"a message cut short waits", AlsaBytes({0x90, 60}), {}, -1, -1, -1, AlsaBytes({})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qkplat::SeqCoder coder(*a);
    ASSERT_TRUE(coder.ok());
    std::vector<qkplat::SeqCoder::Message> events = coder.Encode(c.in.data(), c.in.size());
    ASSERT_EQ(events.size(), c.types.size());
    std::vector<uint8_t> back;
    for (size_t i = 0; i < events.size(); ++i) {
      const snd_seq_event_t ev = events[i].Event();
      EXPECT_EQ(ev.type, c.types[i]);
      if (i == 0 && c.channel >= 0) {
        bool note = ev.type == SND_SEQ_EVENT_NOTEON || ev.type == SND_SEQ_EVENT_NOTEOFF || ev.type == SND_SEQ_EVENT_KEYPRESS;
        EXPECT_EQ(note ? ev.data.note.channel : ev.data.control.channel, c.channel);
        if (note) {
          EXPECT_EQ(ev.data.note.note, c.a);
          EXPECT_EQ(ev.data.note.velocity, c.b);
        } else {
          if (c.a >= 0) {
            EXPECT_EQ(int(ev.data.control.param), c.a);
          }
          EXPECT_EQ(ev.data.control.value, c.b);
        }
      }
      std::vector<uint8_t> bytes = coder.Decode(ev);
      back.insert(back.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(back, c.back.empty() && !c.types.empty() ? c.in : c.back);
  }
}

TEST(AlsaMidiCoding, SystemExclusiveGoesInPiecesAndComesBackWhole) {
  const qkplat::AlsaApi* a = qkplat::Alsa();
  ASSERT_NE(a, nullptr);
  qkplat::SeqCoder coder(*a);
  for (size_t length : {6u, 256u, 600u}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> sysex(length);
    sysex[0] = 0xF0;
    for (size_t i = 1; i + 1 < length; ++i) sysex[i] = uint8_t(i % 128);
    sysex.back() = 0xF7;
    // Fed in two parts, with a clock byte between them (real-time bytes may come anywhere).
    std::vector<uint8_t> in(sysex.begin(), sysex.begin() + 3);
    in.push_back(0xF8);
    std::vector<qkplat::SeqCoder::Message> events = coder.Encode(in.data(), in.size());
    auto rest = coder.Encode(sysex.data() + 3, sysex.size() - 3);
    for (auto& m : rest) events.push_back(std::move(m));
    std::vector<uint8_t> back;
    size_t clocks = 0, pieces = 0;
    for (const auto& m : events) {
      snd_seq_event_t ev = m.Event();
      if (ev.type == SND_SEQ_EVENT_CLOCK) {
        ++clocks;
        continue;
      }
      ASSERT_EQ(ev.type, SND_SEQ_EVENT_SYSEX);
      EXPECT_LE(ev.data.ext.len, qkplat::SeqCoder::kSysexPiece);
      ++pieces;
      std::vector<uint8_t> bytes = coder.Decode(ev);
      back.insert(back.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(clocks, 1u);
    EXPECT_EQ(pieces, (length + qkplat::SeqCoder::kSysexPiece - 1) / qkplat::SeqCoder::kSysexPiece);
    EXPECT_EQ(back, sysex);
  }
}

using MidiThrough = miditest::MidiTest;

TEST_F(MidiThrough, ALoopThroughMidiThroughArrivesAsSent) {
  struct stat st;
  if (stat("/dev/snd/seq", &st) != 0) GTEST_SKIP() << "no /dev/snd/seq: the loop through \"Midi Through\" needs the sequencer";
  ASSERT_TRUE(QkPlat_SetClockMode("real"));
  // Midi Through is client 14 where the kernel module is loaded.
  Configure("[midiout.0]\nbackend=alsa-seq:14:0\n[midiin.0]\nbackend=alsa-seq:14:0\n");
  miditest::Recorder r;
  HMIDIOUT out = nullptr;
  HMIDIIN in = nullptr;
  MMRESULT opened = midiInOpen(&in, 0, r.Fn(), r.Me(), CALLBACK_FUNCTION);
  if (opened == MMSYSERR_ERROR) GTEST_SKIP() << "no \"Midi Through\" port 14:0";
  ASSERT_EQ(opened, MMSYSERR_NOERROR);
  ASSERT_EQ(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  miditest::Header sx(64);
  ASSERT_EQ(midiInPrepareHeader(in, &sx.hdr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(midiInAddBuffer(in, &sx.hdr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(midiInStart(in), MMSYSERR_NOERROR);
  ASSERT_EQ(midiOutShortMsg(out, 0x00403C90), MMSYSERR_NOERROR);
  ASSERT_EQ(midiOutShortMsg(out, 0x002000E0), MMSYSERR_NOERROR);
  miditest::Header send(6, std::string("\xF0\x7E\x7F\x09\x01\xF7", 6));
  ASSERT_EQ(midiOutPrepareHeader(out, &send.hdr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(midiOutLongMsg(out, &send.hdr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  std::vector<miditest::Msg> got;
  auto end = Now() + std::chrono::seconds(2);
  while (got.size() < 3 && Now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (auto& m : r.Take())
      if (m.msg != MIM_OPEN) got.push_back(m);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].msg, MIM_DATA);
  EXPECT_EQ(got[0].p1, 0x00403C90u);
  EXPECT_EQ(got[1].p1, 0x002000E0u);
  EXPECT_EQ(got[2].msg, MIM_LONGDATA);
  EXPECT_EQ(sx.Recorded(), std::string("\xF0\x7E\x7F\x09\x01\xF7", 6));
  EXPECT_EQ(midiOutUnprepareHeader(out, &send.hdr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
  EXPECT_EQ(midiInReset(in), MMSYSERR_NOERROR);
  EXPECT_EQ(midiInUnprepareHeader(in, &sx.hdr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(midiInClose(in), MMSYSERR_NOERROR);
  ASSERT_TRUE(QkPlat_SetClockMode("virtual"));
}

}  // namespace
