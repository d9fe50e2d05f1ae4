// Wave-out devices: the configured table as the capability records show it, format queries and
// the mapper, playback into a WAV sink on the virtual clock (checked with sox and libsndfile's
// programs), the documented semantics of pause, reset, prepare and close, callbacks, positions
// across the 32-bit wrap, underruns, exclusive and shared opens, fault injection.
#include <atomic>
#include <mutex>

#include "wave_fixture.h"

using namespace wavetest;

namespace {

// The three tests that configure this table lean on how its sections differ. Output 0 takes 16
// bits only, output 1 leaves widths and rates open and has ten channels, output 2 refuses
// extensible records and lists two rates, and output 3 takes 16 or 32 bits but no float. A changed
// key moves the expected capability records, the want columns of the format cases and the mapper's
// choices together.
const char kTable[] =
    "[waveout.0]\n"
    "name=Wave Out Wdm\nmid=1\npid=100\nversion=0x500\nchannels=2\nbits=16\n"
    "[waveout.1]\n"
    "name=Multichannel Delta-1010\nmid=0x30\npid=7\nchannels=10\nsupport=0\n"
    "[waveout.2]\n"
    "name=Stereo Out\nchannels=2\nextensible=0\nrates=44100,48000\n"
    "[waveout.3]\n"
    "name=Sixteen Or Thirty-Two\nbits=16,32\nfloat=0\nsupport=0x2C\n"
    "[wavein.0]\n"
    "name=Line In\nmid=1\npid=101\nversion=0x500\n";

// The record starts zeroed, so the name's tail after its terminator and the reserved field are 0.
// The tests compare whole records with memcmp, which makes those bytes part of what the device
// must return.
WAVEOUTCAPSW OutCaps(WORD mid, WORD pid, DWORD version, const char16_t* name, DWORD formats, WORD channels,
                     DWORD support) {
  WAVEOUTCAPSW c{};
  c.wMid = mid;
  c.wPid = pid;
  c.vDriverVersion = version;
  lstrcpynW(c.szPname, name, MAXPNAMELEN);
  c.dwFormats = formats;
  c.wChannels = channels;
  c.dwSupport = support;
  return c;
}

}  // namespace

// In dwFormats each hex digit is one rate, from 11.025 kHz in the lowest digit up to 96 kHz in the
// highest. Within a digit, 1 and 2 are 8-bit mono and stereo, 4 and 8 are 16-bit mono and stereo.
// So 0xCCCCC is 16-bit at all five rates, and 0x0FF00 is both widths at 44.1 and 48 kHz only.
TEST_F(WaveTest, ConfiguredTableReadsBackByteExact) {
  Configure(kTable);
  ASSERT_EQ(waveOutGetNumDevs(), 4u);
  ASSERT_EQ(waveInGetNumDevs(), 1u);
  // 16-bit only: the 16-bit standard formats of every rate; 44.1 and 48 kHz only: those two nibbles.
  const WAVEOUTCAPSW expected[] = {
      OutCaps(1, 100, 0x500, u"Wave Out Wdm", 0xCCCCC, 2, WAVECAPS_SAMPLEACCURATE),
      OutCaps(0x30, 7, 0x100, u"Multichannel Delta-1010", 0xFFFFF, 10, 0),
      OutCaps(0, 0, 0x100, u"Stereo Out", 0x0FF00, 2, WAVECAPS_SAMPLEACCURATE),
      OutCaps(0, 0, 0x100, u"Sixteen Or Thirty-Two", 0xCCCCC, 2, 0x2C),
  };
  for (UINT id = 0; id < 4; ++id) {
    WAVEOUTCAPSW got;
    // The 0xCC fill makes bytes that the call leaves unwritten show up as a mismatch; a zeroed
    // record would hide them.
    memset(&got, 0xCC, sizeof got);
    ASSERT_EQ(waveOutGetDevCapsW(id, &got, sizeof got), MMSYSERR_NOERROR);
    EXPECT_EQ(memcmp(&got, &expected[id], sizeof got), 0) << id;
  }
  WAVEINCAPSW in;
  memset(&in, 0xCC, sizeof in);
  ASSERT_EQ(waveInGetDevCapsW(0, &in, sizeof in), MMSYSERR_NOERROR);
  WAVEINCAPSW want{};
  want.wMid = 1;
  want.wPid = 101;
  want.vDriverVersion = 0x500;
  lstrcpynW(want.szPname, u"Line In", MAXPNAMELEN);
  // The input section names no bits or rates, so every standard format is expected, unlike output
  // 0 with its 16-bit limit.
  want.dwFormats = 0xFFFFF;
  want.wChannels = 2;
  EXPECT_EQ(memcmp(&in, &want, sizeof in), 0);

  // A short record gets its first bytes only; bad ids and records are refused.
  WAVEOUTCAPSW part;
  // Eight bytes cover wMid, wPid and vDriverVersion exactly. The name begins at offset 8, so its
  // first character must still hold the fill.
  memset(&part, 0xCC, sizeof part);
  ASSERT_EQ(waveOutGetDevCapsW(1, &part, 8), MMSYSERR_NOERROR);
  EXPECT_EQ(memcmp(&part, &expected[1], 8), 0);
  EXPECT_EQ(part.szPname[0], 0xCCCC);
  EXPECT_EQ(waveOutGetDevCapsW(4, &part, sizeof part), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(waveInGetDevCapsW(1, &in, sizeof in), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(waveOutGetDevCapsW(0, nullptr, sizeof part), MMSYSERR_INVALPARAM);

  // The mapper: the union of the outputs.
  ASSERT_EQ(waveOutGetDevCapsW(WAVE_MAPPER, &part, sizeof part), MMSYSERR_NOERROR);
  EXPECT_EQ(qkplat::Utf16ToUtf8(part.szPname), "Sound Mapper");
  // Ten channels come from output 1, the widest of the four. Its 0xFFFFF also covers the format
  // bits of the others.
  EXPECT_EQ(part.wChannels, 10);
  EXPECT_EQ(part.dwFormats, 0xFFFFFu);
}

TEST_F(WaveTest, FormatQueryAnswersFromEachDevicesPredicate) {
  Configure(kTable);
  // Two 16-bit channels make a 4-byte frame, so a block align of 3 contradicts the other fields
  // and each device has to refuse it.
  WAVEFORMATEX bad = Pcm(2, 48000, 16);
  bad.nBlockAlign = 3;
  WAVEFORMATEX adpcm = Pcm(1, 22050, 4);
  adpcm.wFormatTag = WAVE_FORMAT_ADPCM;
  WAVEFORMATEXTENSIBLE ext24 = Extensible(2, 48000, 32, 24);
  WAVEFORMATEXTENSIBLE extFloat = Extensible(2, 48000, 32, 32, true);
  // The same float format appears as a plain record and as an extensible one. Output 2 accepts the
  // first and refuses the second, which shows that extensible=0 bars the record type and not float
  // samples.
  WAVEFORMATEX flt = Pcm(2, 48000, 32);
  flt.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  // want[id] is the code expected from output id, where 0 is success and 32 is WAVERR_BADFORMAT. f
  // counts only when p is null.
  struct Case {
    const char* what;
    WAVEFORMATEX f;
    const WAVEFORMATEX* p;  // when the record is longer than 18 bytes
    MMRESULT want[4];
  };
  const Case cases[] = {
      {"pcm16 stereo 48k", Pcm(2, 48000, 16), nullptr, {0, 0, 0, 0}},
      {"pcm16 mono 22k", Pcm(1, 22050, 16), nullptr, {0, 0, 32, 0}},
      {"pcm24 stereo", Pcm(2, 48000, 24), nullptr, {32, 0, 0, 32}},
      {"pcm32 stereo", Pcm(2, 44100, 32), nullptr, {32, 0, 0, 0}},
      {"pcm8 mono", Pcm(1, 11025, 8), nullptr, {32, 0, 32, 32}},
      {"float32 stereo", flt, nullptr, {0, 0, 0, 32}},
      {"extensible 24 in 32", {}, &ext24.Format, {32, 0, 32, 0}},
      {"extensible float", {}, &extFloat.Format, {0, 0, 32, 32}},
      {"pcm16 6 channels", Pcm(6, 48000, 16), nullptr, {32, 0, 32, 32}},
      {"pcm16 10 channels", Pcm(10, 48000, 16), nullptr, {32, 0, 32, 32}},
      {"pcm16 11 channels", Pcm(11, 48000, 16), nullptr, {32, 32, 32, 32}},
      {"rate outside the list", Pcm(2, 96000, 16), nullptr, {0, 0, 32, 0}},
      {"inconsistent block align", bad, nullptr, {32, 32, 32, 32}},
      {"compressed", adpcm, nullptr, {32, 32, 32, 32}},
      {"rate 0", Pcm(2, 0, 16), nullptr, {32, 32, 32, 32}},
  };
  // Two rows as examples: 24 bits in a 32-bit container passes output 3, whose list has 32 but not
  // 24, so the container width decides. Float passes output 0 although its list says 16, because
  // that list limits PCM, while float=0 on output 3 refuses it.
  for (const Case& c : cases) {
    const WAVEFORMATEX* f = c.p ? c.p : &c.f;
    bool any = false;
    for (UINT id = 0; id < 4; ++id) {
      EXPECT_EQ(waveOutOpen(nullptr, id, f, 0, 0, WAVE_FORMAT_QUERY), c.want[id]) << c.what << " on " << id;
      // This is gathered from the expected row, not from the answers, so the mapper check below
      // does not inherit a wrong answer from a device.
      any = any || c.want[id] == 0;
    }
    EXPECT_EQ(waveOutOpen(nullptr, WAVE_MAPPER, f, 0, 0, WAVE_FORMAT_QUERY), any ? 0u : WAVERR_BADFORMAT) << c.what;
  }
  // The input accepts what an unconfigured rule accepts.
  WAVEFORMATEX f = Pcm(2, 48000, 24);
  EXPECT_EQ(waveInOpen(nullptr, 0, &f, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_NOERROR);
  f = Pcm(3, 48000, 24);
  // With no channels key the input stops at two channels. The 24-bit stereo query before it
  // passes, so the third channel is what gets refused.
  EXPECT_EQ(waveInOpen(nullptr, 0, &f, 0, 0, WAVE_FORMAT_QUERY), WAVERR_BADFORMAT);
}

// The search goes in id order. 24-bit stereo fails on output 0, which is 16-bit only, and lands on
// output 1; the two 16-bit formats stay on output 0.
TEST_F(WaveTest, MapperOpensTheFirstOutputThatAccepts) {
  Configure(kTable);
  struct Case {
    WAVEFORMATEX f;
    UINT device;
  };
  const Case cases[] = {{Pcm(2, 48000, 16), 0}, {Pcm(2, 48000, 24), 1}, {Pcm(1, 22050, 16), 0}};
  for (const Case& c : cases) {
    HWAVEOUT h = nullptr;
    ASSERT_EQ(waveOutOpen(&h, WAVE_MAPPER, &c.f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    // The mapper's handle does not say which device it got, so the count of open handles on the
    // expected device is the evidence.
    EXPECT_EQ(Stats(false, c.device).openHandles, 1u) << c.device;
    // The handle stands for its device in the capability call.
    WAVEOUTCAPSW caps{};
    ASSERT_EQ(waveOutGetDevCapsW(UINT_PTR(h), &caps, sizeof caps), MMSYSERR_NOERROR);
    WAVEOUTCAPSW direct{};
    ASSERT_EQ(waveOutGetDevCapsW(c.device, &direct, sizeof direct), MMSYSERR_NOERROR);
    EXPECT_EQ(memcmp(&caps, &direct, sizeof caps), 0);
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  }
  // Device 0 held, the mapper goes on to the next one that accepts.
  HWAVEOUT a = nullptr, b = nullptr;
  // Output 0 accepts this format, so only its being held can push the mapper on to output 1.
  WAVEFORMATEX f = Pcm(2, 48000, 16);
  ASSERT_EQ(waveOutOpen(&a, 0, &f, 0, 0, 0), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutOpen(&b, WAVE_MAPPER, &f, 0, 0, 0), MMSYSERR_NOERROR);
  EXPECT_EQ(Stats(false, 1).openHandles, 1u);
  // Both devices are released before the last case, so the error there can come only from the
  // twelve channels, two more than output 1 has.
  EXPECT_EQ(waveOutClose(a), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(b), MMSYSERR_NOERROR);
  // Nothing accepts: a format error.
  f = Pcm(12, 48000, 16);
  EXPECT_EQ(waveOutOpen(&a, WAVE_MAPPER, &f, 0, 0, 0), WAVERR_BADFORMAT);
}

// 48 kHz stereo 16-bit, 100 headers of 10 ms: one virtual second plays them all, the position
// moves by exact quanta, and the sink holds exactly the bytes written.
TEST_F(WaveTest, HundredBuffersPlayIntoTheSinkExactly) {
  Configure("[waveout.0]\nname=Sink\nbackend=wav:sink.wav\n");
  // The event is auto-reset: a successful wait consumes the signal, so each later wait that
  // succeeds proves a new message. Signals do not add up, which is why a hundred finished headers
  // are checked with a single wait.
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  WAVEFORMATEX f = Pcm(2, 48000, 16);
  HWAVEOUT h = nullptr;
  ASSERT_EQ(waveOutOpen(&h, 0, &f, DWORD_PTR(ev), 0, CALLBACK_EVENT | WAVE_ALLOWSYNC), MMSYSERR_NOERROR);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);  // the open message
  // The device keeps pointers to queued headers, so each Buffer lives on the heap and stays in
  // place when the vector grows.
  std::vector<std::unique_ptr<Buffer>> bufs;
  std::string all;
  uint32_t seed = 12345;
  for (int i = 0; i < 100; ++i) {
    // 10 ms is 480 frames of 4 bytes, or 1920 bytes.
    auto b = std::make_unique<Buffer>(1920);
    // A fixed seed gives the same noise on each run, and noise makes a lost, repeated or swapped
    // block visible in the byte comparison. The shift takes higher bits because the low bits of
    // such a generator repeat quickly.
    for (char& c : b->bytes) c = char((seed = seed * 1103515245 + 12345) >> 16);
    all += std::string(b->bytes.begin(), b->bytes.end());
    ASSERT_EQ(waveOutPrepareHeader(h, &b->hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(h, &b->hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    bufs.push_back(std::move(b));
  }
  DWORD last = 0;
  for (int step = 1; step <= 100; ++step) {
    Advance(10);
    DWORD pos = Bytes(h);
    EXPECT_GE(pos, last);
    EXPECT_EQ(pos, DWORD(step * 1920)) << step;  // whole quanta: exactly 10 ms
    last = pos;
    // The header whose last byte went is done, the next one not.
    EXPECT_TRUE(bufs[step - 1]->Done()) << step;
    if (step < 100) {
      EXPECT_FALSE(bufs[step]->Done()) << step;
    }
  }
  EXPECT_EQ(Bytes(h), 192000u);
  for (auto& b : bufs) {
    EXPECT_EQ(b->Flags(), WHDR_DONE | WHDR_PREPARED);
    EXPECT_EQ(waveOutUnprepareHeader(h, &b->hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);  // the close message
  CloseHandle(ev);

  EXPECT_EQ(DataChunk(Path("sink.wav")), all);
  // The oracles: sox reads the header, and the payload equals the buffers as a WAV file that sox
  // made from them (libsndfile compares the two) and as raw bytes (cmp).
  WriteAll(Path("all.raw"), all);
  std::string info = Shell("sox --i '" + Path("sink.wav") + "'");
  EXPECT_NE(info.find("Channels       : 2"), std::string::npos) << info;
  EXPECT_NE(info.find("Sample Rate    : 48000"), std::string::npos) << info;
  // sox counts samples per channel: 192000 bytes divided by 4 bytes per frame.
  EXPECT_NE(info.find("48000 samples"), std::string::npos) << info;
  EXPECT_NE(info.find("16-bit Signed Integer PCM"), std::string::npos) << info;
  // The status starts as a failure, so the check cannot pass unless the shell call sets it. The
  // commands are chained with &&, so the first one that fails decides the result.
  int status = -1;
  std::string out = Shell("cd '" + dir_ + "' && sox -t raw -r 48000 -c 2 -e signed -b 16 all.raw ref.wav && " +
                            "sndfile-cmp sink.wav ref.wav && sox sink.wav -t raw back.raw && cmp back.raw all.raw",
                        &status);
  EXPECT_EQ(status, 0) << out;
}

// The documented semantics, one case each.
TEST_F(WaveTest, PauseHoldsThePositionAndRestartGoesOn) {
  WAVEFORMATEX f = Pcm(2, 48000, 16);
  HWAVEOUT h = nullptr;
  ASSERT_EQ(waveOutOpen(&h, 0, &f, 0, 0, 0), MMSYSERR_NOERROR);
  Buffer b(19200);  // 100 ms
  ASSERT_EQ(waveOutPrepareHeader(h, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutWrite(h, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  Advance(20);
  EXPECT_EQ(Bytes(h), 3840u);
  EXPECT_EQ(waveOutPause(h), MMSYSERR_NOERROR);
  // A second pause succeeds and does not nest: the single restart below is enough to go on.
  EXPECT_EQ(waveOutPause(h), MMSYSERR_NOERROR);
  Advance(50);
  EXPECT_EQ(Bytes(h), 3840u);
  EXPECT_EQ(waveOutRestart(h), MMSYSERR_NOERROR);
  Advance(10);
  EXPECT_EQ(Bytes(h), 5760u);
  Advance(70);
  EXPECT_TRUE(b.Done());
  EXPECT_EQ(Bytes(h), 19200u);
  EXPECT_EQ(waveOutUnprepareHeader(h, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

TEST_F(WaveTest, ResetReturnsQueuedHeadersAndZeroesThePosition) {
  for (const char* resetpause : {"keep", "clear"}) {
    SCOPED_TRACE(resetpause);
    Configure(std::string("[waveout.0]\nresetpause=") + resetpause + "\n");
    WAVEFORMATEX f = Pcm(2, 48000, 16);
    HWAVEOUT h = nullptr;
    ASSERT_EQ(waveOutOpen(&h, 0, &f, 0, 0, 0), MMSYSERR_NOERROR);
    Buffer a(1920), b(1920), c(1920);
    for (Buffer* x : {&a, &b, &c}) {
      ASSERT_EQ(waveOutPrepareHeader(h, &x->hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
      ASSERT_EQ(waveOutWrite(h, &x->hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    // After 15 ms the first header is finished, the second is half played and the third has not
    // begun, so the reset has to return headers in each of these states.
    Advance(15);
    EXPECT_TRUE(a.Done());
    EXPECT_FALSE(b.Done());
    // The pause comes before the reset because resetpause only shows on a device that was paused
    // when it was reset.
    EXPECT_EQ(waveOutPause(h), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
    // Reset leaves the headers prepared, which is why the first one can be written again below
    // without another prepare.
    for (Buffer* x : {&a, &b, &c}) EXPECT_EQ(x->Flags(), WHDR_DONE | WHDR_PREPARED);
    EXPECT_EQ(Bytes(h), 0u);
    // Paused or not after the reset, as configured.
    ASSERT_EQ(waveOutWrite(h, &a.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    Advance(5);
    // With "keep" the device is still paused and 5 ms move nothing; with "clear" they play 5 * 192
    // = 960 bytes.
    EXPECT_EQ(Bytes(h), std::string(resetpause) == "keep" ? 0u : 960u);
    // The rewritten header is still queued in both variants, and close refuses while a header is
    // queued, so it has to be returned first.
    EXPECT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  }
}

TEST_F(WaveTest, QueuedHeadersRefuseUnprepareAndClose) {
  WAVEFORMATEX f = Pcm(2, 48000, 16);
  HWAVEOUT h = nullptr;
  ASSERT_EQ(waveOutOpen(&h, 0, &f, 0, 0, 0), MMSYSERR_NOERROR);
  Buffer b(1920), raw(1920);
  // A refused write must leave the header as it was: the flags stay 0, with no queue bit.
  // Unpreparing a header that was never prepared counts as success.
  EXPECT_EQ(waveOutWrite(h, &raw.hdr, sizeof(WAVEHDR)), WAVERR_UNPREPARED);
  EXPECT_EQ(raw.Flags(), 0u);
  EXPECT_EQ(waveOutUnprepareHeader(h, &raw.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutPrepareHeader(h, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(b.Flags(), WHDR_PREPARED);
  ASSERT_EQ(waveOutWrite(h, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(b.Flags(), WHDR_PREPARED | WHDR_INQUEUE);
  // While the header is queued, a second write, an unprepare and a close get the same code, and
  // none of them disturbs playback: the header still finishes after its 10 ms.
  EXPECT_EQ(waveOutWrite(h, &b.hdr, sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
  EXPECT_EQ(waveOutUnprepareHeader(h, &b.hdr, sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
  EXPECT_EQ(waveOutClose(h), WAVERR_STILLPLAYING);
  Advance(10);
  EXPECT_EQ(waveOutUnprepareHeader(h, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  // Unprepare clears only the prepared bit; the done bit stays.
  EXPECT_EQ(b.Flags(), WHDR_DONE);
  // The header is now unprepared as well, so the write below could fail for two reasons. The code
  // it gets shows that the handle is checked before the header.
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  // The handle is gone.
  EXPECT_EQ(waveOutWrite(h, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(waveOutClose(h), MMSYSERR_INVALHANDLE);
}

namespace {
// The callback thread fills this while the test thread reads it. mu guards got; threadOk is atomic
// because it is set outside the lock; testThread is set before the device opens and not changed
// after that, so it needs no lock.
struct OutMessages {
  std::mutex mu;
  std::vector<std::pair<UINT, DWORD_PTR>> got;
  std::atomic<int> threadOk{1};
  DWORD testThread = 0;
};
// This must run on a thread other than the test's, and the second parameter must be 0. A breach is
// only noted in threadOk, which the test checks after close. p1 is kept because for WOM_DONE it is
// the address of the header.
void CALLBACK RecordOut(HANDLE, UINT msg, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2) {
  auto* m = reinterpret_cast<OutMessages*>(user);
  if (GetCurrentThreadId() == m->testThread || p2 != 0) m->threadOk = 0;
  std::lock_guard<std::mutex> lock(m->mu);
  m->got.emplace_back(msg, p1);
}
}  // namespace

TEST_F(WaveTest, FunctionCallbackGetsOpenDoneAndCloseInOrder) {
  OutMessages m;
  // This has to be set before the open, since the open message already goes through the callback.
  m.testThread = GetCurrentThreadId();
  WAVEFORMATEX f = Pcm(1, 8000, 8);
  HWAVEOUT h = nullptr;
  ASSERT_EQ(waveOutOpen(&h, 0, &f, DWORD_PTR(&RecordOut), DWORD_PTR(&m), CALLBACK_FUNCTION), MMSYSERR_NOERROR);
  // At 8 bytes per ms these last 10, 5 and 1 ms, so the 20 ms below finish all three, in the order
  // written.
  Buffer a(80), b(40), c(8);
  for (Buffer* x : {&a, &b, &c}) {
    ASSERT_EQ(waveOutPrepareHeader(h, &x->hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(h, &x->hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  Advance(20);
  // A header that reset returns has had its call once reset returns.
  Buffer d(800);
  ASSERT_EQ(waveOutPrepareHeader(h, &d.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutWrite(h, &d.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  // Only 10 of the header's 100 ms have played, so its done message can come only from the reset.
  Advance(10);
  EXPECT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
  {
    // The lock is held in its own block so that it is released before close. The close message
    // needs the same mutex on another thread and arrives before close returns, so holding it
    // across the call would deadlock.
    std::lock_guard<std::mutex> lock(m.mu);
    // One open message, three finished headers and the one that reset returned.
    ASSERT_EQ(m.got.size(), 5u);
    EXPECT_EQ(m.got.back(), std::make_pair(UINT(WOM_DONE), DWORD_PTR(&d.hdr)));
  }
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  // Everything has arrived once close returns.
  const std::vector<std::pair<UINT, DWORD_PTR>> want = {
      {WOM_OPEN, 0},  {WOM_DONE, DWORD_PTR(&a.hdr)}, {WOM_DONE, DWORD_PTR(&b.hdr)}, {WOM_DONE, DWORD_PTR(&c.hdr)},
      {WOM_DONE, DWORD_PTR(&d.hdr)}, {WOM_CLOSE, 0}};
  std::lock_guard<std::mutex> lock(m.mu);
  EXPECT_EQ(m.got, want);
  EXPECT_EQ(m.threadOk.load(), 1);
}

// A device started just short of 2^32 bytes crosses the wrap: the DWORD position goes on from 0,
// the sample position keeps counting.
TEST_F(WaveTest, PositionCrossesTheThirtyTwoBitWrap) {
  Configure("[waveout.0]\nstart=4294964416\n");  // 2^32 - 2880: 15 ms short at 48 kHz stereo 16-bit
  WAVEFORMATEX f = Pcm(2, 48000, 16);
  HWAVEOUT h = nullptr;
  ASSERT_EQ(waveOutOpen(&h, 0, &f, 0, 0, 0), MMSYSERR_NOERROR);
  EXPECT_EQ(Bytes(h), 4294964416u);
  Buffer b(19200);
  ASSERT_EQ(waveOutPrepareHeader(h, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutWrite(h, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  // This 64-bit count is built from the DWORD readings alone, the way a caller would follow a
  // position that wraps.
  uint64_t unwrapped = 4294964416u;
  DWORD last = Bytes(h);
  for (int ms = 1; ms <= 30; ++ms) {
    Advance(1);
    DWORD pos = Bytes(h);
    // At 15 ms the position goes from 4294967104 to 0. The unsigned difference is still 192, so
    // the running count does not notice the wrap.
    unwrapped += DWORD(pos - last);  // forward steps modulo 2^32
    last = pos;
    EXPECT_EQ(unwrapped, 4294964416ull + 192ull * ms) << ms;
  }
  // 30 ms are 5760 bytes, of which 2880 lead up to the wrap, leaving 2880 after it.
  EXPECT_EQ(last, 192u * 30 - 2880);
  MMTIME t{};
  t.wType = TIME_SAMPLES;
  ASSERT_EQ(waveOutGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
  EXPECT_EQ(t.wType, TIME_SAMPLES);
  // This is 1073742544 samples. Dividing the wrapped byte position instead would give 720, so the
  // device has to keep a wider count than the DWORD it reports in bytes.
  EXPECT_EQ(t.u.sample, DWORD((4294964416ull + 5760) / 4));
  EXPECT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
  EXPECT_EQ(Bytes(h), 4294964416u);  // back to the device's start
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

// When a device does not offer the unit asked for, it answers in the first unit of its list and
// rewrites wType to say so. Callers must therefore read wType before the value.
TEST_F(WaveTest, PositionAnswersInTheUnitsTheDeviceOffers) {
  Configure("[waveout.0]\nposition=samples\n[waveout.1]\nposition=ms,bytes\n");
  WAVEFORMATEX f = Pcm(2, 44100, 16);
  HWAVEOUT a = nullptr, b = nullptr;
  ASSERT_EQ(waveOutOpen(&a, 0, &f, 0, 0, 0), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutOpen(&b, 1, &f, 0, 0, 0), MMSYSERR_NOERROR);
  Buffer x(176400), y(176400);
  for (auto [h, buf] : {std::pair{a, &x}, std::pair{b, &y}}) {
    ASSERT_EQ(waveOutPrepareHeader(h, &buf->hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(h, &buf->hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  // 250 ms at 44.1 kHz are 11025 frames or 44100 bytes, so a value in the wrong unit cannot pass
  // for the right one.
  Advance(250);
  struct Case {
    HWAVEOUT h;
    UINT asked, answered;
    DWORD value;
  };
  const Case cases[] = {{a, TIME_BYTES, TIME_SAMPLES, 11025}, {a, TIME_MS, TIME_SAMPLES, 11025},
                        {b, TIME_BYTES, TIME_BYTES, 44100},   {b, TIME_SAMPLES, TIME_MS, 250},
                        {b, TIME_MS, TIME_MS, 250},           {b, TIME_SMPTE, TIME_MS, 250}};
  for (const Case& c : cases) {
    MMTIME t{};
    t.wType = c.asked;
    ASSERT_EQ(waveOutGetPosition(c.h, &t, sizeof t), MMSYSERR_NOERROR);
    EXPECT_EQ(t.wType, c.answered) << c.asked;
    // Bytes, samples and milliseconds share one DWORD slot in the union, so cb reads whichever was
    // answered.
    EXPECT_EQ(t.u.cb, c.value) << c.asked;
  }
  MMTIME t{};
  EXPECT_EQ(waveOutGetPosition(a, &t, sizeof t - 1), MMSYSERR_INVALPARAM);
  EXPECT_EQ(waveOutGetPosition(a, nullptr, sizeof t), MMSYSERR_INVALPARAM);
  // The one-second headers have 750 ms left, and close would refuse them without the reset.
  for (HWAVEOUT h : {a, b}) {
    EXPECT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  }
}

// A starved output stops its position and logs one underrun; the next write plays on. With pad=1
// the sink gets silence for the gap (outside the position).
TEST_F(WaveTest, StarvedOutputStopsAndLogsOneUnderrun) {
  Configure("[waveout.0]\nbackend=wav:plain.wav\n[waveout.1]\nbackend=wav:padded.wav\npad=1\n");
  for (UINT id : {0u, 1u}) {
    WAVEFORMATEX f = Pcm(2, 48000, 16);
    HWAVEOUT h = nullptr;
    ASSERT_EQ(waveOutOpen(&h, id, &f, 0, 0, 0), MMSYSERR_NOERROR);
    Advance(10);  // nothing written yet: no underrun
    EXPECT_EQ(Stats(false, id).underruns, 0u);
    Buffer a(1920, 1), b(1920, 2);
    ASSERT_EQ(waveOutPrepareHeader(h, &a.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutPrepareHeader(h, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(h, &a.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    // The header lasts 10 ms and the output then runs dry for 40 ms. That is one underrun, and the
    // further 50 ms below belong to the same one.
    Advance(50);
    EXPECT_EQ(Bytes(h), 1920u);
    EXPECT_EQ(Stats(false, id).underruns, 1u);
    Advance(50);
    EXPECT_EQ(Bytes(h), 1920u);
    EXPECT_EQ(Stats(false, id).underruns, 1u);
    ASSERT_EQ(waveOutWrite(h, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    Advance(5);
    EXPECT_EQ(Bytes(h), 2880u);
    // The second header ends 5 ms into this step, so the output starves again and the count goes
    // to 2.
    Advance(20);
    EXPECT_EQ(Bytes(h), 3840u);
    EXPECT_EQ(Stats(false, id).underruns, 2u);
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  }
  // The silence is (40 + 50) ms * 192 = 17280 bytes. Only the gap between the two headers is
  // filled: the 10 ms before the first write and the 15 ms after the last header add nothing to
  // either file.
  EXPECT_EQ(DataChunk(Path("plain.wav")), std::string(1920, 1) + std::string(1920, 2));
  // 10 ms played, then 90 ms of silence until the second write.
  EXPECT_EQ(DataChunk(Path("padded.wav")), std::string(1920, 1) + std::string(17280, 0) + std::string(1920, 2));
}

TEST_F(WaveTest, ExclusiveDevicesRefuseASecondOpenSharedOnesGiveEachItsSink) {
  Configure("[waveout.0]\nbackend=wav:one.wav\n[waveout.1]\nexclusive=0\nbackend=wav:many.wav\n");
  WAVEFORMATEX f = Pcm(1, 8000, 16);
  HWAVEOUT a = nullptr, b = nullptr, c = nullptr;
  ASSERT_EQ(waveOutOpen(&a, 0, &f, 0, 0, 0), MMSYSERR_NOERROR);
  // Device 0 sets no exclusive key, so refusing a second open is the default and sharing has to be
  // asked for with exclusive=0.
  EXPECT_EQ(waveOutOpen(&b, 0, &f, 0, 0, 0), MMSYSERR_ALLOCATED);
  EXPECT_EQ(waveOutOpen(nullptr, 0, &f, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_NOERROR);  // a query opens nothing
  ASSERT_EQ(waveOutOpen(&b, 1, &f, 0, 0, 0), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutOpen(&c, 1, &f, 0, 0, 0), MMSYSERR_NOERROR);
  EXPECT_EQ(Stats(false, 1).openHandles, 2u);
  // The two headers differ in length and fill, so sinks that were swapped or mixed would not
  // match. At 16 bytes per ms they last 10 and 20 ms.
  Buffer x(160, 7), y(320, 9);
  ASSERT_EQ(waveOutPrepareHeader(b, &x.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutPrepareHeader(c, &y.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutWrite(b, &x.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutWrite(c, &y.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  Advance(20);
  for (HWAVEOUT h : {a, b, c}) EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  EXPECT_EQ(DataChunk(Path("many.wav")), std::string(160, 7));
  // The first open handle writes to the configured name, and the second gets a number before the
  // extension.
  EXPECT_EQ(DataChunk(Path("many-2.wav")), std::string(320, 9));
  // opens counts the opens so far and does not drop on close, unlike openHandles.
  EXPECT_EQ(Stats(false, 1).opens, 2u);
  // Closed, the exclusive device opens again.
  ASSERT_EQ(waveOutOpen(&a, 0, &f, 0, 0, 0), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(a), MMSYSERR_NOERROR);
}

// fail=2:4 makes the next two opens of device 0 fail with code 4, which is MMSYSERR_ALLOCATED. The
// direct open uses up one failure, the query none, and the mapper's try of device 0 the other, so
// the later direct open succeeds.
TEST_F(WaveTest, FaultInjectionFailsTheNextOpens) {
  Configure("[waveout.0]\nfail=2:4\n[waveout.1]\n");
  WAVEFORMATEX f = Pcm(2, 44100, 16);
  HWAVEOUT h = nullptr;
  EXPECT_EQ(waveOutOpen(&h, 0, &f, 0, 0, 0), MMSYSERR_ALLOCATED);
  EXPECT_EQ(waveOutOpen(nullptr, 0, &f, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_NOERROR);  // queries are not opens
  // The mapper moves on to the next device.
  ASSERT_EQ(waveOutOpen(&h, WAVE_MAPPER, &f, 0, 0, 0), MMSYSERR_NOERROR);
  EXPECT_EQ(Stats(false, 1).openHandles, 1u);
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutOpen(&h, 0, &f, 0, 0, 0), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  // The test call arms it again, with any code.
  ASSERT_EQ(QkPlat_WaveFailOpens(FALSE, 0, 1, MMSYSERR_NODRIVER), MMSYSERR_NOERROR);
  // Armed for one open, the fault is spent here and the next open works.
  EXPECT_EQ(waveOutOpen(&h, 0, &f, 0, 0, 0), MMSYSERR_NODRIVER);
  ASSERT_EQ(waveOutOpen(&h, 0, &f, 0, 0, 0), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  // There are two outputs, so id 2 does not exist. Code 0 is refused as well, since a failure that
  // reports success would be no failure.
  EXPECT_EQ(QkPlat_WaveFailOpens(FALSE, 2, 1, 4), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(QkPlat_WaveFailOpens(FALSE, 0, 1, 0), MMSYSERR_INVALPARAM);
}

// Skew is in parts per million of the rate: 10000 makes 48000 frames a second 48480, and -250000
// makes them 36000.
TEST_F(WaveTest, SkewedOutputPlaysFasterOrSlower) {
  Configure("[waveout.0]\nskew=10000\n[waveout.1]\nskew=-250000\nquantum=7\n");
  WAVEFORMATEX f = Pcm(2, 48000, 16);
  for (auto [id, frames] : {std::pair{0u, 48480u}, std::pair{1u, 36000u}}) {
    HWAVEOUT h = nullptr;
    ASSERT_EQ(waveOutOpen(&h, id, &f, 0, 0, 0), MMSYSERR_NOERROR);
    // 60000 frames are more than either device plays in the time below, so starvation cannot limit
    // the position.
    Buffer b(4 * 60000);
    ASSERT_EQ(waveOutPrepareHeader(h, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(h, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    Advance(1001);  // the 7 ms quantum of device 1 ends at 1001 ms
    // The extra millisecond adds 48.48 frames on device 0, of which 48 are whole, and 36 on device
    // 1.
    EXPECT_EQ(Bytes(h), 4 * (frames + (id == 0 ? 48u : 36u))) << id;
    EXPECT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  }
}

TEST_F(WaveTest, BadArgumentsGetTheirCodes) {
  WAVEFORMATEX f = Pcm(2, 48000, 16);
  HWAVEOUT h = nullptr;
  // A valid handle of the wrong kind; the row with 0x1234 covers a value that is no handle at all.
  HANDLE notEvent = CreateSemaphoreW(nullptr, 0, 1, nullptr);
  // Each case spoils one argument and keeps the others valid, so the code can be traced to that
  // argument. The window and thread rows pass a nonzero callback, so they are refused for their
  // type and not for a null target.
  struct Case {
    const char* what;
    LPHWAVEOUT out;
    UINT id;
    const WAVEFORMATEX* fmt;
    DWORD_PTR callback;
    DWORD flags;
    MMRESULT want;
  };
  const Case cases[] = {
      {"device beyond the count", &h, 1, &f, 0, 0, MMSYSERR_BADDEVICEID},
      {"null format", &h, 0, nullptr, 0, 0, MMSYSERR_INVALPARAM},
      {"null handle out", nullptr, 0, &f, 0, 0, MMSYSERR_INVALPARAM},
      {"window callback", &h, 0, &f, 1, CALLBACK_WINDOW, MMSYSERR_INVALFLAG},
      {"thread callback", &h, 0, &f, 1, CALLBACK_THREAD, MMSYSERR_INVALFLAG},
      {"unknown flag", &h, 0, &f, 0, 0x100, MMSYSERR_INVALFLAG},
      {"null function", &h, 0, &f, 0, CALLBACK_FUNCTION, MMSYSERR_INVALPARAM},
      {"event that is no event", &h, 0, &f, DWORD_PTR(notEvent), CALLBACK_EVENT, MMSYSERR_INVALPARAM},
      {"event that is no handle", &h, 0, &f, 0x1234, CALLBACK_EVENT, MMSYSERR_INVALPARAM},
  };
  for (const Case& c : cases) EXPECT_EQ(waveOutOpen(c.out, c.id, c.fmt, c.callback, 0, c.flags), c.want) << c.what;
  CloseHandle(notEvent);
  ASSERT_EQ(waveOutOpen(&h, 0, &f, 0, 0, 0), MMSYSERR_NOERROR);
  Buffer b(16);
  // A zeroed header has no data pointer, so even a correct size does not make it preparable.
  WAVEHDR noData{};
  HWAVEOUT bogus = reinterpret_cast<HWAVEOUT>(uintptr_t(0x1234));
  EXPECT_EQ(waveOutPrepareHeader(h, nullptr, sizeof(WAVEHDR)), MMSYSERR_INVALPARAM);
  EXPECT_EQ(waveOutPrepareHeader(h, &b.hdr, sizeof(WAVEHDR) - 1), MMSYSERR_INVALPARAM);
  EXPECT_EQ(waveOutPrepareHeader(h, &noData, sizeof(WAVEHDR)), MMSYSERR_INVALPARAM);
  // The header is valid from here on, so the code can come only from the handle.
  EXPECT_EQ(waveOutPrepareHeader(bogus, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(waveOutWrite(bogus, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(waveOutPause(bogus), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(waveOutReset(nullptr), MMSYSERR_INVALHANDLE);
  // An input handle is no output handle.
  HWAVEIN in = nullptr;
  ASSERT_EQ(waveInOpen(&in, 0, &f, 0, 0, 0), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutPause(reinterpret_cast<HWAVEOUT>(in)), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(waveOutClose(reinterpret_cast<HWAVEOUT>(in)), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

// Devices move whole frames: a header that ends inside a frame plays (or records into) its whole
// frames only, so the next header starts on a frame and a sink holds whole frames.
TEST_F(WaveTest, HeadersThatEndInsideAFrameMoveTheirWholeFrames) {
  Configure("[waveout.0]\nbackend=wav:cut.wav\n[wavein.0]\nbackend=sine:1000\n");
  WAVEFORMATEX f = Pcm(2, 8000, 16);  // 4-byte frames
  HWAVEOUT out = nullptr;
  ASSERT_EQ(waveOutOpen(&out, 0, &f, 0, 0, 0), MMSYSERR_NOERROR);
  Buffer a(10, 'a'), b(8, 'b'), c(3, 'c');  // 2.5, 2 and 0.75 frames
  // The headers hold 2, 2 and 0 whole frames, so 8 + 8 + 0 = 16 bytes play. The 2 bytes left in
  // the first are dropped and not joined to the second, which would shift each later sample.
  for (Buffer* x : {&a, &b, &c}) {
    ASSERT_EQ(waveOutPrepareHeader(out, &x->hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(out, &x->hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  Advance(10);
  // The last header has no whole frame to play but still comes back done, so a caller waiting for
  // it does not hang.
  EXPECT_TRUE(a.Done() && b.Done() && c.Done());
  EXPECT_EQ(Bytes(out), 16u);
  EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
  EXPECT_EQ(DataChunk(Path("cut.wav")), std::string(8, 'a') + std::string(8, 'b'));
  std::string info = Shell("sndfile-info '" + Path("cut.wav") + "'");
  EXPECT_NE(info.find("Frames      : 4\n"), std::string::npos) << info;

  HWAVEIN in = nullptr;
  ASSERT_EQ(waveInOpen(&in, 0, &f, 0, 0, 0), MMSYSERR_NOERROR);
  Buffer x(10), y(8), tooSmall(3);
  for (Buffer* h : {&x, &y, &tooSmall}) ASSERT_EQ(waveInPrepareHeader(in, &h->hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  // Input is stricter than output here: a header too short for one frame can be prepared but not
  // queued, while the 3-byte output header above was accepted.
  EXPECT_EQ(waveInAddBuffer(in, &tooSmall.hdr, sizeof(WAVEHDR)), MMSYSERR_INVALPARAM);
  ASSERT_EQ(waveInAddBuffer(in, &x.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(waveInAddBuffer(in, &y.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(waveInStart(in), MMSYSERR_NOERROR);
  Advance(10);
  EXPECT_TRUE(x.Done() && y.Done());
  EXPECT_EQ(x.hdr.dwBytesRecorded, 8u);
  EXPECT_EQ(y.hdr.dwBytesRecorded, 8u);
  // The sine is alike in both channels: each header holds whole frames of it.
  for (Buffer* h : {&x, &y}) {
    // Two frames of left and right samples. If the first header had taken all 10 bytes, the second
    // would start on a right sample, and these pairs would mix neighbouring frames.
    int16_t s[4];
    memcpy(s, h->bytes.data(), sizeof s);
    EXPECT_EQ(s[0], s[1]);
    EXPECT_EQ(s[2], s[3]);
  }
  EXPECT_EQ(waveInReset(in), MMSYSERR_NOERROR);
  // The short header was prepared although it was never queued, so it is unprepared with the
  // others.
  for (Buffer* h : {&x, &y, &tooSmall}) EXPECT_EQ(waveInUnprepareHeader(in, &h->hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
}
