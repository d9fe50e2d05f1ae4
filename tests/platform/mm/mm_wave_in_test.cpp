// Wave-in devices: capture from a WAV source that sox made (the source dictates the format),
// Stop and Reset, a skewed clock, overruns, and the header rules.
#include <mutex>

#include "wave_fixture.h"

using namespace wavetest;

namespace {
// Collects what the device callback reports, in order of arrival. The mutex guards the list
// because the callback may run on a thread other than the test's, so an instance must outlive the
// open device.
struct Messages {
  std::mutex mu;
  std::vector<std::pair<UINT, DWORD_PTR>> got;
};
// The user value is the address of the Messages given to waveInOpen as instance data. For WIM_DATA
// the first parameter is the address of the returned header, which lets a test tell which buffer
// came back.
void CALLBACK RecordIn(HANDLE, UINT msg, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR) {
  auto* m = reinterpret_cast<Messages*>(user);
  std::lock_guard<std::mutex> lock(m->mu);
  m->got.emplace_back(msg, p1);
}

// Stops at the first failing step and returns its code. The buffer must stay alive until its
// header comes back, since the device writes into it while it is queued.
MMRESULT AddInBuffer(HWAVEIN h, Buffer& b) {
  MMRESULT r = waveInPrepareHeader(h, &b.hdr, sizeof(WAVEHDR));
  return r ? r : waveInAddBuffer(h, &b.hdr, sizeof(WAVEHDR));
}

// Takes the bytes the device counted, not the whole buffer, so a partly filled header can be
// compared with a slice of the source.
std::string Recorded(const Buffer& b) { return std::string(b.bytes.data(), b.hdr.dwBytesRecorded); }
}  // namespace

TEST_F(WaveTest, CaptureFromAWavSourceReturnsTheFileInFullHeaders) {
  int status = -1;
  std::string out = Shell("cd '" + dir_ + "' && sox -D -n -r 48000 -c 2 -b 16 src.wav synth 0.6 sine 440 sine 660 && " +
                              "sox src.wav -t raw src.raw",
                          &status);
  ASSERT_EQ(status, 0) << out;
  const std::string file = ReadAll(Path("src.raw"));
  // 0.6 s * 48000 frames * 4 bytes = 115200.
  ASSERT_EQ(file.size(), 115200u);
  Configure("[wavein.0]\nname=Source\nbackend=wav:src.wav\n");

  // The source's format is the only one.
  WAVEINCAPSW caps{};
  ASSERT_EQ(waveInGetDevCapsW(0, &caps, sizeof caps), MMSYSERR_NOERROR);
  EXPECT_EQ(caps.wChannels, 2);
  EXPECT_EQ(caps.dwFormats, DWORD(WAVE_FORMAT_48S16));
  WAVEFORMATEX f = Pcm(2, 48000, 16);
  WAVEFORMATEXTENSIBLE same = Extensible(2, 48000, 16, 16);
  WAVEFORMATEX other = Pcm(2, 44100, 16);
  EXPECT_EQ(waveInOpen(nullptr, 0, &same.Format, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_NOERROR);
  EXPECT_EQ(waveInOpen(nullptr, 0, &other, 0, 0, WAVE_FORMAT_QUERY), WAVERR_BADFORMAT);

  Messages m;
  HWAVEIN h = nullptr;
  ASSERT_EQ(waveInOpen(&h, 0, &f, DWORD_PTR(&RecordIn), DWORD_PTR(&m), CALLBACK_FUNCTION), MMSYSERR_NOERROR);
  std::vector<std::unique_ptr<Buffer>> bufs;
  for (int i = 0; i < 5; ++i) {
    // The fill differs from silence, so bytes the device left alone would show up in the
    // comparison. Five of these take 96000 bytes of the file and leave 19200.
    bufs.push_back(std::make_unique<Buffer>(19200, 0x55));  // 100 ms each
    ASSERT_EQ(AddInBuffer(h, *bufs.back()), MMSYSERR_NOERROR);
  }
  Advance(50);  // an input opens stopped
  EXPECT_EQ(Bytes(h), 0u);
  ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
  Advance(500);
  for (int i = 0; i < 5; ++i) {
    // An exact match: WHDR_INQUEUE must be gone as well as WHDR_DONE set.
    EXPECT_EQ(bufs[i]->Flags(), WHDR_DONE | WHDR_PREPARED) << i;
    EXPECT_EQ(Recorded(*bufs[i]), file.substr(19200 * i, 19200)) << i;
  }
  EXPECT_EQ(Bytes(h), 96000u);

  // Stop returns the partly filled header with its count; the position stays.
  Buffer part(19200);
  ASSERT_EQ(AddInBuffer(h, part), MMSYSERR_NOERROR);
  Advance(25);
  EXPECT_FALSE(part.Done());
  // The count grows while the header is still queued: 25 ms * 192 bytes = 4800.
  EXPECT_EQ(part.hdr.dwBytesRecorded, 4800u);
  ASSERT_EQ(waveInStop(h), MMSYSERR_NOERROR);
  EXPECT_TRUE(part.Done());
  EXPECT_EQ(Recorded(part), file.substr(96000, 4800));
  Advance(100);
  // 96000 + 4800; the 100 ms spent stopped add nothing.
  EXPECT_EQ(Bytes(h), 100800u);

  // Started again it goes on where it stopped; past the file's end it records silence.
  Buffer tail(19200, 0x55), spare(19200);
  ASSERT_EQ(AddInBuffer(h, tail), MMSYSERR_NOERROR);
  ASSERT_EQ(AddInBuffer(h, spare), MMSYSERR_NOERROR);
  ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
  Advance(100);
  EXPECT_EQ(Recorded(tail), file.substr(100800) + std::string(4800, 0));
  // Reset returns every header and zeroes the position.
  ASSERT_EQ(waveInReset(h), MMSYSERR_NOERROR);
  EXPECT_TRUE(spare.Done());
  EXPECT_EQ(spare.hdr.dwBytesRecorded, 0u);
  EXPECT_EQ(Bytes(h), 0u);
  ASSERT_EQ(waveInClose(h), MMSYSERR_NOERROR);

  std::lock_guard<std::mutex> lock(m.mu);
  // One open, five full headers, then part, tail and spare in queue order, and one close.
  ASSERT_EQ(m.got.size(), 10u);
  EXPECT_EQ(m.got.front().first, WIM_OPEN);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(m.got[1 + i], std::make_pair(WIM_DATA, DWORD_PTR(&bufs[i]->hdr)));
  EXPECT_EQ(m.got[6], std::make_pair(WIM_DATA, DWORD_PTR(&part.hdr)));
  EXPECT_EQ(m.got[7], std::make_pair(WIM_DATA, DWORD_PTR(&tail.hdr)));
  EXPECT_EQ(m.got[8], std::make_pair(WIM_DATA, DWORD_PTR(&spare.hdr)));
  EXPECT_EQ(m.got.back().first, WIM_CLOSE);
}

// A device 1 % fast records 1.01 s per virtual second.
TEST_F(WaveTest, SkewedInputRecordsMorePerSecond) {
  Configure("[wavein.0]\nskew=10000\nbackend=sine:1000\n");
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  WAVEFORMATEX f = Pcm(2, 48000, 16);
  HWAVEIN h = nullptr;
  ASSERT_EQ(waveInOpen(&h, 0, &f, DWORD_PTR(ev), 0, CALLBACK_EVENT), MMSYSERR_NOERROR);
  // Each holds one second at the nominal rate, so the extra 1 % spills from the first into the
  // second.
  Buffer a(192000), b(192000);
  ASSERT_EQ(AddInBuffer(h, a), MMSYSERR_NOERROR);
  ASSERT_EQ(AddInBuffer(h, b), MMSYSERR_NOERROR);
  // Clears anything signalled up to here. The event is manual-reset, so finding it set after the
  // advance means it was signalled since the start.
  ResetEvent(ev);
  ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
  Advance(1000);
  // 48000 * 1.01 = 48480 frames of 4 bytes; 48000 fill the first buffer and 480 go to the second.
  EXPECT_EQ(Bytes(h), 48480u * 4);
  EXPECT_TRUE(a.Done());
  EXPECT_EQ(b.hdr.dwBytesRecorded, 480u * 4);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  // The sine: 1 kHz at half scale in both channels.
  WriteAll(Path("sine.raw"), Recorded(a));
  int status = -1;
  std::string stat = Shell("sox -D -t raw -r 48000 -c 2 -e signed -b 16 '" + Path("sine.raw") + "' -n stat", &status);
  EXPECT_NE(stat.find("Maximum amplitude:     0.5"), std::string::npos) << stat;
  std::vector<int16_t> samples(a.bytes.size() / 2);
  memcpy(samples.data(), a.bytes.data(), a.bytes.size());
  int crossings = 0;
  // Samples are interleaved, so a step of 2 stays in the left channel and i + 1 is the right one.
  for (size_t i = 2; i < samples.size(); i += 2) {
    crossings += (samples[i - 2] < 0) != (samples[i] < 0);
    ASSERT_EQ(samples[i], samples[i + 1]) << i;  // both channels alike
  }
  // A holds 48000 frames, which is 1000 cycles of two crossings each. The count is per recorded
  // frame, so the skew does not change it; the margin covers a crossing at either end.
  EXPECT_NEAR(crossings, 2000, 1);
  // The second buffer is still queued, and a close is refused while a header is.
  ASSERT_EQ(waveInReset(h), MMSYSERR_NOERROR);
  ASSERT_EQ(waveInClose(h), MMSYSERR_NOERROR);
  CloseHandle(ev);
}

// A stretch without headers counts as one overrun however long it lasts, and the lost frames do
// not move the position.
TEST_F(WaveTest, InputWithoutHeadersLosesFramesAndLogsOneOverrun) {
  WAVEFORMATEX f = Pcm(1, 8000, 8);
  HWAVEIN h = nullptr;
  ASSERT_EQ(waveInOpen(&h, 0, &f, 0, 0, 0), MMSYSERR_NOERROR);
  ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
  Advance(20);
  EXPECT_EQ(Stats(true, 0).overruns, 1u);
  EXPECT_EQ(Bytes(h), 0u);
  // 80 bytes are 10 ms here, so the next 20 ms fill this header and then run out again, giving the
  // second overrun.
  Buffer b(80, 0x11);
  ASSERT_EQ(AddInBuffer(h, b), MMSYSERR_NOERROR);
  Advance(20);
  EXPECT_TRUE(b.Done());
  // 8-bit PCM is unsigned, so silence is the midpoint 0x80 and not zero.
  EXPECT_EQ(Recorded(b), std::string(80, char(0x80)));  // 8-bit silence
  EXPECT_EQ(Bytes(h), 80u);
  EXPECT_EQ(Stats(true, 0).overruns, 2u);
  ASSERT_EQ(waveInClose(h), MMSYSERR_NOERROR);
}

TEST_F(WaveTest, InputHeadersFollowTheQueueRules) {
  WAVEFORMATEX f = Pcm(2, 48000, 16);
  HWAVEIN h = nullptr;
  ASSERT_EQ(waveInOpen(&h, 0, &f, 0, 0, 0), MMSYSERR_NOERROR);
  Buffer b(1920), empty(0), raw(1920);
  // Gives the empty header a real address, so its zero length is the only thing wrong with it.
  // Preparing it succeeds; adding it is what fails.
  empty.hdr.lpData = raw.bytes.data();
  EXPECT_EQ(waveInAddBuffer(h, &raw.hdr, sizeof(WAVEHDR)), WAVERR_UNPREPARED);
  ASSERT_EQ(waveInPrepareHeader(h, &empty.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(waveInAddBuffer(h, &empty.hdr, sizeof(WAVEHDR)), MMSYSERR_INVALPARAM);
  ASSERT_EQ(AddInBuffer(h, b), MMSYSERR_NOERROR);
  EXPECT_EQ(b.Flags(), WHDR_PREPARED | WHDR_INQUEUE);
  // While a header is queued, adding it again, unpreparing it and closing the device are all
  // refused, and the queue stays as it was.
  EXPECT_EQ(waveInAddBuffer(h, &b.hdr, sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
  EXPECT_EQ(waveInUnprepareHeader(h, &b.hdr, sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
  EXPECT_EQ(waveInClose(h), WAVERR_STILLPLAYING);
  // Stop leaves an empty header queued.
  ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
  ASSERT_EQ(waveInStop(h), MMSYSERR_NOERROR);
  EXPECT_TRUE(b.Queued());
  ASSERT_EQ(waveInReset(h), MMSYSERR_NOERROR);
  // The reset hands the header back still prepared, so unpreparing it and closing now succeed.
  EXPECT_EQ(b.Flags(), WHDR_PREPARED | WHDR_DONE);
  EXPECT_EQ(waveInUnprepareHeader(h, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
  EXPECT_EQ(waveInStart(h), MMSYSERR_INVALHANDLE);
}
