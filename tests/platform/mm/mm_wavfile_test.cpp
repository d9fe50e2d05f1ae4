// WAV files of the devices: what the writer makes is read back by sox and libsndfile, sizes are
// up to date after every second, the reader takes what sox writes and refuses broken files.
#include <sys/stat.h>

#include "platform/mm/mm_wavfile.h"
#include "wave_fixture.h"

using namespace wavetest;
using qkplat::SampleFormat;

namespace {

// A zero valid means that all bits of the sample count: Format(2, 48000, 24) has 24 valid bits,
// while Format(2, 48000, 32, false, 24, true) puts 24 valid bits into 32-bit containers. The mask
// 3 names front left and front right and is set for extensible formats only.
SampleFormat Format(WORD channels, DWORD rate, WORD bits, bool isFloat = false, WORD valid = 0, bool ext = false) {
  SampleFormat f;
  f.channels = channels;
  f.rate = rate;
  f.bits = bits;
  f.validBits = valid ? valid : bits;
  f.isFloat = isFloat;
  f.extensible = ext;
  f.channelMask = ext ? 3 : 0;
  return f;
}

// The buffer gets its full size before the fill, since FillSine writes through the bare pointer:
// 400 frames of 24-bit mono need 1200 bytes.
std::string Sine(const SampleFormat& f, uint64_t frames) {
  std::string s(size_t(frames * f.BlockAlign()), '\0');
  qkplat::FillSine(f, s.data(), frames, 441, 0);
  return s;
}

// False means either a refused file or a short read. The buffer takes its size from what the
// reader reports, so a header that promises more than can be read fails here instead of giving
// short data.
bool ReadBack(const std::string& path, qkplat::WavInfo* info, std::string* data) {
  qkplat::WavReader r;
  std::string error;
  if (!r.Open(path, &error)) return false;
  *info = r.Info();
  data->assign(size_t(info->dataBytes), '\0');
  return r.Read(data->data(), data->size()) == data->size();
}

}  // namespace

TEST_F(WaveTest, WrittenFilesReadBackWithSoxAndLibsndfile) {
  struct Case {
    SampleFormat f;
    const char* encoding;  // as sox --i says (sox reads no 24-in-32 containers: libsndfile alone checks those)
    // Size of the format chunk's body: 16 for the plain layout, 40 for the extensible one. The
    // cases expect 16 for 8 and 16 bits with one or two channels, and 40 for wider samples, floats
    // or six channels.
    uint32_t fmtSize;
  };
  const Case cases[] = {
      {Format(1, 8000, 8), "8-bit Unsigned Integer PCM", 16},
      {Format(2, 44100, 16), "16-bit Signed Integer PCM", 16},
      {Format(2, 48000, 24), "24-bit Signed Integer PCM", 40},
      {Format(2, 48000, 32), "32-bit Signed Integer PCM", 40},
      {Format(2, 96000, 32, true), "32-bit Floating Point PCM", 40},
      {Format(6, 48000, 16), "16-bit Signed Integer PCM", 40},
      {Format(2, 48000, 32, false, 24, true), nullptr, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.f.bits) + " bits, " + std::to_string(c.f.channels) + " channels");
    const std::string path = Path("w.wav");
    // At 8000 Hz this is 12001 frames. In 8-bit mono that makes 12001 bytes, an odd chunk that
    // needs a pad byte, so the check for an even file size below has something to prove.
    const std::string data = Sine(c.f, c.f.rate * 3 / 2 + 1);  // 1.5 s and an odd frame
    qkplat::WavWriter w;
    std::string error;
    ASSERT_TRUE(w.Create(path, c.f, &error)) << error;
    // Pieces of 1000 bytes split frames on purpose: with 6-byte frames (24-bit stereo) a piece
    // ends 4 bytes into a frame. The writer has to join them without loss, and the last piece is
    // shorter.
    for (size_t at = 0; at < data.size(); at += 1000) ASSERT_TRUE(w.Write(data.data() + at, std::min<size_t>(1000, data.size() - at)));
    w.Close();
    const std::string file = ReadAll(path);
    // The format chunk comes first: "RIFF", the file size, "WAVE" and "fmt " take 4 bytes each, so
    // its size field starts at byte 16. The low byte is enough for sizes below 256.
    EXPECT_EQ(uint8_t(file[16]), c.fmtSize);
    EXPECT_EQ(file.size() % 2, 0u);
    // Compares the raw chunk by means of the fixture's own parser, so that a mistake shared by
    // WavWriter and WavReader can't hide.
    EXPECT_EQ(DataChunk(path), data);
    if (c.encoding) {
      std::string info = Shell("sox --i '" + path + "'");
      EXPECT_NE(info.find("Channels       : " + std::to_string(c.f.channels)), std::string::npos) << info;
      EXPECT_NE(info.find(std::to_string(c.f.rate * 3 / 2 + 1) + " samples"), std::string::npos) << info;
      EXPECT_NE(info.find(c.encoding), std::string::npos) << info;
    }
    // Shell leaves the status alone when the command can't be started; the -1 then fails the
    // check.
    int status = -1;
    std::string sf = Shell("sndfile-info '" + path + "'", &status);
    EXPECT_EQ(status, 0) << sf;
    // Without its first letter the word is found as both "Error" and "error".
    EXPECT_EQ(sf.find("rror"), std::string::npos) << sf;
    EXPECT_NE(sf.find("Frames      : " + std::to_string(c.f.rate * 3 / 2 + 1)), std::string::npos) << sf;
    qkplat::WavInfo back;
    std::string got;
    ASSERT_TRUE(ReadBack(path, &back, &got));
    EXPECT_TRUE(back.format.SameSamples(c.f));
    EXPECT_EQ(got, data);
  }
}

// A writer that is never closed (a process that ended early) leaves a file whose sizes cover each
// whole second written.
TEST_F(WaveTest, SizesAreUpToDateAfterEverySecond) {
  // Frames are 4 bytes and a second is 8000 frames, which gives the byte counts in the loops
  // below.
  const SampleFormat f = Format(2, 8000, 16);
  const std::string path = Path("open.wav");
  qkplat::WavWriter w;
  std::string error;
  ASSERT_TRUE(w.Create(path, f, &error)) << error;
  const std::string data = Sine(f, 20000);
  // In pieces of 100 frames, as a device writes: 1.5 s, then 1 s more.
  for (size_t at = 0; at < 12000 * 4; at += 400) ASSERT_TRUE(w.Write(data.data() + at, 400));
  // 12000 frames are written and the writer is still open, so the header counts just the one full
  // second. sox runs as another process and sees only what has reached the file.
  EXPECT_NE(Shell("sox --i '" + path + "'").find("8000 samples"), std::string::npos);
  for (size_t at = 12000 * 4; at < 20000 * 4; at += 400) ASSERT_TRUE(w.Write(data.data() + at, 400));
  // Now 20000 frames are written, which is 2.5 s, and the header covers two seconds.
  EXPECT_NE(Shell("sox --i '" + path + "'").find("16000 samples"), std::string::npos);
  // One more frame, far from a full second: Close has to bring the sizes up to the exact count,
  // 20001.
  ASSERT_TRUE(w.Write(data.data(), 4));
  w.Close();
  EXPECT_NE(Shell("sox --i '" + path + "'").find("20001 samples"), std::string::npos);
  // A file that cannot be made.
  qkplat::WavWriter bad;
  // Missing folders are not created. After a failed Create the writer stays usable as an object,
  // but Write returns false.
  EXPECT_FALSE(bad.Create(Path("no/such/folder.wav"), f, &error));
  EXPECT_FALSE(bad.Write(data.data(), 4));
}

// A sink that reaches the format's size limit ends on the last whole frame that fits, and the file
// stays readable. (The limit is 4 GB; a writer with a smaller one shows the rule.)
TEST_F(WaveTest, ASinkAtTheSizeLimitEndsOnAWholeFrame) {
  const SampleFormat f = Format(1, 8000, 24);  // 3-byte frames, a 68-byte header
  const std::string path = Path("full.wav");
  // The limit applies to the RIFF size field, which leaves out the first 8 bytes of the file. The
  // header counts for 60, and 333 frames make 999 bytes plus one pad byte: 1060 in all, within
  // 1061. Another frame would not fit.
  const uint32_t limit = 68 - 8 + 1001;  // room for 1000 data bytes and a pad byte: 333 frames
  qkplat::WavWriter w(limit);
  std::string error;
  ASSERT_TRUE(w.Create(path, f, &error)) << error;
  const std::string data = Sine(f, 400);
  EXPECT_TRUE(w.Write(data.data(), 300));
  // 300 bytes are in and 900 are offered. The writer keeps the 699 that still fit as whole frames
  // and returns false, so a false result does not mean that nothing was written.
  EXPECT_FALSE(w.Write(data.data() + 300, data.size() - 300));
  EXPECT_EQ(w.DataBytes(), 999u);
  EXPECT_FALSE(w.Write(data.data(), 3));  // full
  w.Close();
  EXPECT_EQ(DataChunk(path), data.substr(0, 999));
  const std::string file = ReadAll(path);
  // File size less the 8 bytes that the RIFF size field does not count; the pad byte is included.
  EXPECT_LE(file.size() - 8, limit);
  std::string info = Shell("sndfile-info '" + path + "'");
  // The line break keeps a longer number that starts with 333 from matching.
  EXPECT_NE(info.find("Frames      : 333\n"), std::string::npos) << info;
}

TEST_F(WaveTest, ReaderTakesWhatSoxWrites) {
  struct Case {
    const char* args;  // of sox's output file
    WORD channels, bits;
    bool isFloat;
  };
  const Case cases[] = {{"-b 8 -c 1", 1, 8, false},       {"-b 16 -c 2", 2, 16, false},
                        {"-b 24 -c 2", 2, 24, false},      {"-b 32 -c 3", 3, 32, false},
                        {"-e floating-point -b 32 -c 2", 2, 32, true}, {"-e floating-point -b 64 -c 1", 1, 64, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    int status = -1;
    // The first sox run makes a tone without dither. The second strips the header from that same
    // file, which gives the expected sample bytes without any WAV parser of ours.
    std::string out = Shell("cd '" + dir_ + "' && sox -D -n -r 22050 " + c.args +
                                " in.wav synth 0.3 sine 300 && sox in.wav -t raw in.raw",
                            &status);
    // The commands are joined with &&, so a zero status means that both files were made; without
    // them the comparison below would say nothing.
    ASSERT_EQ(status, 0) << out;
    qkplat::WavInfo info;
    std::string got;
    ASSERT_TRUE(ReadBack(Path("in.wav"), &info, &got));
    EXPECT_EQ(info.format.channels, c.channels);
    EXPECT_EQ(info.format.bits, c.bits);
    EXPECT_EQ(info.format.isFloat, c.isFloat);
    EXPECT_EQ(info.format.rate, 22050u);
    // Equal bytes also show that the reader hands samples on as stored, without converting 8-bit,
    // 24-bit or float data.
    EXPECT_EQ(got, ReadAll(Path("in.raw")));
  }
}

namespace {
// Each conversion to char keeps the low 8 bits, so the least significant byte comes first: Le32(4)
// gives 04 00 00 00.
std::string Le32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
// A size can be passed to declare something other than the body's length. Odd bodies get a zero
// byte that the size does not count: "abc" is declared as 3 and takes 12 bytes with its header.
std::string Chunk(const std::string& id, const std::string& body, uint32_t size = ~0u) {
  return id + Le32(size == ~0u ? uint32_t(body.size()) : size) + body + (body.size() % 2 ? std::string(1, '\0') : "");
}
// The block alignment is a parameter and is not computed, so that a case can contradict itself,
// such as 3 bytes for 16-bit stereo. The 16 bytes stop before cbSize, as in a plain PCM format
// chunk.
std::string Fmt(WORD tag, WORD channels, DWORD rate, WORD align, WORD bits) {
  WAVEFORMATEX f{};
  f.wFormatTag = tag;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.nBlockAlign = align;
  f.nAvgBytesPerSec = rate * align;
  f.wBitsPerSample = bits;
  return std::string(reinterpret_cast<const char*>(&f), 16);
}
// The 4 stands for the form name "WAVE", which the RIFF size includes; the first 8 bytes of the
// file are not counted.
std::string Riff(const std::string& chunks) { return "RIFF" + Le32(uint32_t(chunks.size() + 4)) + "WAVE" + chunks; }
}  // namespace

TEST_F(WaveTest, ReaderFindsChunksAndRefusesBrokenFiles) {
  const std::string fmt = Chunk("fmt ", Fmt(1, 2, 8000, 4, 16));
  // Twelve bytes are three frames of 16-bit stereo. The letters all differ, so a shifted read
  // shows up.
  const std::string data = "abcdefghijkl";
  struct Case {
    const char* what;
    std::string file;
    const char* error;  // null: read, with `frames` frames of data
    // Bytes of data that the reader must report and deliver. Only whole frames count: of 10 bytes
    // it keeps 8, and a declared size of 1000 with 12 bytes present gives 12.
    uint64_t bytes;
  };
  // The readable cases vary the order, padding and declared length of chunks; the refused ones
  // break one thing each. The last has the extensible tag but a body of 20 bytes, too short for
  // the extensible layout's 40.
  const Case cases[] = {
      {"plain", Riff(fmt + Chunk("data", data)), nullptr, 12},
      {"odd chunks before and between", Riff(Chunk("LIST", "abc") + fmt + Chunk("junk", "x") + Chunk("data", data)), nullptr, 12},
      {"data before the format", Riff(Chunk("data", data) + fmt), nullptr, 12},
      {"data longer than the file", Riff(fmt + Chunk("data", data, 1000)).substr(0, 44 + 12), nullptr, 12},
      {"data of unknown size", Riff(fmt + Chunk("data", data, 0xFFFFFFFF)).substr(0, 44 + 12), nullptr, 12},
      {"part of a frame", Riff(fmt + Chunk("data", data.substr(0, 10))), nullptr, 8},
      {"empty", "", "not a RIFF/WAVE file", 0},
      {"other form", "RIFF" + Le32(4) + "AVI ", "not a RIFF/WAVE file", 0},
      {"no format", Riff(Chunk("data", data)), "no format chunk", 0},
      {"no data", Riff(fmt), "no data chunk", 0},
      {"short format", Riff(Chunk("fmt ", "abcd") + Chunk("data", data)), "short format chunk", 0},
      {"compressed", Riff(Chunk("fmt ", Fmt(2, 2, 8000, 4, 16)) + Chunk("data", data)), "unsupported", 0},
      {"inconsistent", Riff(Chunk("fmt ", Fmt(1, 2, 8000, 3, 16)) + Chunk("data", data)), "unsupported", 0},
      {"no channels", Riff(Chunk("fmt ", Fmt(1, 0, 8000, 0, 16)) + Chunk("data", data)), "unsupported", 0},
      {"short extensible", Riff(Chunk("fmt ", Fmt(0xFFFE, 2, 8000, 4, 16) + std::string(4, '\0')) + Chunk("data", data)),
       "unsupported", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteAll(Path("t.wav"), c.file);
    qkplat::WavReader r;
    std::string error;
    bool ok = r.Open(Path("t.wav"), &error);
    if (!c.error) {
      ASSERT_TRUE(ok) << error;
      EXPECT_EQ(r.Info().dataBytes, c.bytes);
      // Larger than the data of each case, so the reader must stop by itself at the end of the
      // chunk. This matters where the format chunk follows the data and could be read as samples.
      std::string got(64, '\0');
      EXPECT_EQ(r.Read(got.data(), got.size()), c.bytes);
      EXPECT_EQ(got.substr(0, c.bytes), data.substr(0, c.bytes));
      EXPECT_EQ(r.Read(got.data(), got.size()), 0u);
    } else {
      EXPECT_FALSE(ok);
      // Only part of the message is compared, so the reader may add details to it.
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
  // A pipe or a device is never opened (nor waited on).
  ASSERT_EQ(mkfifo(Path("fifo.wav").c_str(), 0600), 0);
  qkplat::WavReader r;
  std::string error;
  // A plain blocking open of a FIFO that has no writer would wait here for ever and hang the test.
  EXPECT_FALSE(r.Open(Path("fifo.wav"), &error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos);
}
