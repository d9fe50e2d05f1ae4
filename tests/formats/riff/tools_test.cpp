// The chunk layers on files that sox and libsndfile make: finds honour the forms' bounds, the
// AIFF format matches what libsndfile reads, and after a delete libsndfile still reads every
// sample of a file that shrank by the chunk.
#include "formats/riff/qkiff.h"
#include "formats/riff/qkriff.h"
#include "formats/riff/qkriff64.h"
#include "riff_fixture.h"

using namespace riff_test;

namespace {

// Runs the RIFF, Wave64 and AIFF chunk functions on files that command-line tools or libsndfile
// write into dir_, and judges the results by libsndfile's reading. A test makes a file, compares
// the sizes, positions and format fields found in it with what ReadSound returns, then hands a
// delete call to ExpectDeleteKeepsAudio. The find functions leave the file position on the first
// content byte of the chunk, and the offset arithmetic here rests on that. A handle that has
// written is closed before the file is read back.
class ChunkTools : public RiffTest {
 protected:
  // GTEST_SKIP in SetUp keeps the test body from running, so the tests need no check of their own.
  // One program stands for the whole sndfile-programs package, which also brings sndfile-convert
  // and sndfile-info.
  void SetUp() override {
    RiffTest::SetUp();
    if (!HaveTool("sox") || !HaveTool("sndfile-metadata-set")) GTEST_SKIP() << "sox or sndfile-programs missing";
  }
  // With -n there is no input file and synth makes the sound. ASSERT_EQ needs a function returning
  // void, and its failure leaves this helper, not the calling test.
  void Sox(const std::string& args) { ASSERT_EQ(Tool("sox -V1 -n " + args + " synth 0.2 sine 440 sine 660"), 0) << args; }
  SoundFile Sound(const std::string& name) { return ReadSound(Native(name)); }
  // Deletes with `remove` and checks that libsndfile reads the same samples from a file that
  // shrank by the removed length.
  template <class Remove>
  void ExpectDeleteKeepsAudio(const std::string& name, Remove remove, uint64_t expectRemoved) {
    const SoundFile before = Sound(name);
    ASSERT_TRUE(before.opened);
    const uintmax_t size = std::filesystem::file_size(dir_ / name);
    HANDLE h = Open(name);
    uint64_t removed = 0;
    ASSERT_EQ(remove(h, &removed), S_OK);
    Close(h);
    EXPECT_EQ(removed, expectRemoved);
    // The file itself must get shorter; a delete that only turned the chunk into filler would fail
    // here.
    EXPECT_EQ(std::filesystem::file_size(dir_ / name), size - expectRemoved);
    const SoundFile after = Sound(name);
    ASSERT_TRUE(after.opened);
    EXPECT_EQ(after.info.frames, before.info.frames);
    EXPECT_EQ(after.samples, before.samples);
  }
};

TEST_F(ChunkTools, WaveFindsAndDeletes) {
  Sox("-r 48000 -c 2 -b 16 s.wav");
  ASSERT_EQ(Tool("sndfile-metadata-set --str-title Title --str-artist Artist --bext-description desc s.wav m.wav"), 0);
  const SoundFile sound = Sound("m.wav");
  HANDLE h = Open("m.wav", GENERIC_READ);
  DWORD size = 0, bound = 0;
  ASSERT_EQ(riff_FindChunkHeaderInRIFF(h, QkRiffId("data"), &size, &bound), S_OK);
  // A frame is 2 channels of 2 bytes, so 0.2 seconds at 48000 Hz give 9600 * 4 = 38400 bytes.
  EXPECT_EQ(size, uint64_t(sound.info.frames) * 4);
  const Bytes file = Read("m.wav");
  // The size at offset 4 leaves out the 8 bytes of id and size in front of the form, hence the 8
  // added back.
  EXPECT_EQ(bound, 8 + Get32(file, 4) - Pos(h));  // from the data to the form's end
  ASSERT_EQ(riff_FindListChunkFromStart(h, QkRiffId("INFO"), &size), S_OK);
  ASSERT_EQ(riff_FindChunkHeaderInRIFF(h, QkRiffId("bext"), &size, &bound), S_OK);
  // An odd size is followed by a pad byte it does not count: 603 bytes of content would take 8 +
  // 603 + 1 = 612.
  const uint64_t bext = 8 + size + (size & 1);
  Close(h);

  // In front of the audio, then the list behind it.
  ExpectDeleteKeepsAudio(
      "m.wav", [](HANDLE f, uint64_t* r) {
        DWORD n = 0;
        HRESULT hr = riff_DeleteChunk(f, QkRiffId("bext"), &n, 0);
        *r = n;
        return hr;
      },
      bext);
  // The list holds its type (4), INAM with "Title" and terminator (8 + 6) and IART with "Artist",
  // terminator and pad (8 + 8): 34 bytes after the header.
  ExpectDeleteKeepsAudio(
      "m.wav", [](HANDLE f, uint64_t* r) {
        DWORD n = 0;
        HRESULT hr = riff_DeleteChunk(f, QkRiffId("INFO"), &n, 1);
        *r = n;
        return hr;
      },
      8 + 34);
  const Bytes left = Read("m.wav");
  EXPECT_EQ(Get32(left, 4), left.size() - 8);
  std::string info;
  Tool("sndfile-info m.wav", &info);
  EXPECT_EQ(info.find("bext"), std::string::npos);
  EXPECT_EQ(info.find("LIST"), std::string::npos);
}

TEST_F(ChunkTools, Wave64FindsAndDeletes) {
  Sox("-r 44100 -c 2 -b 24 s.w64");
  ASSERT_EQ(Tool("sndfile-convert -pcm16 s.w64 l.w64"), 0);
  for (const char* name : {"s.w64", "l.w64"}) {
    SCOPED_TRACE(name);
    // A 13-byte bext chunk (padded to 16) goes between the format and the data.
    Bytes file = Read(name);
    HANDLE h = Open(name, GENERIC_READ);
    ULONGLONG fmt = 0;
    LONGLONG bound = 0;
    ASSERT_EQ(riff64_FindChunkHeaderInRIFF(h, &QK_W64_FMT, &fmt, &bound), S_OK);
    // Wave64 chunks start on multiples of 8, so an 18-byte format is stepped over as 24 bytes.
    const size_t at = size_t(Pos(h) + ((fmt + 7) & ~7ull));
    Close(h);
    Bytes extra(reinterpret_cast<const uint8_t*>(&QK_W64_BEXT), reinterpret_cast<const uint8_t*>(&QK_W64_BEXT) + 16);
    // The size counts the 24 bytes of GUID and size field but not the padding: 37 here, while the
    // chunk takes 40 bytes in the file.
    Put64(extra, 24 + 13);
    extra.resize(extra.size() + 16, 0x5A);
    file.insert(file.begin() + at, extra.begin(), extra.end());
    const uint64_t riffSize = Get64(file, 16) + extra.size();
    for (int i = 0; i < 8; ++i) file[16 + i] = uint8_t(riffSize >> (8 * i));
    Write(name, file);
    ASSERT_TRUE(Sound(name).opened);

    h = Open(name, GENERIC_READ);
    ULONGLONG data = 0;
    ASSERT_EQ(riff64_FindChunkHeaderInRIFF(h, &QK_W64_DATA, &data, &bound), S_OK);
    EXPECT_EQ(data, uint64_t(Sound(name).info.frames) * Sound(name).info.channels * (name[0] == 's' ? 3 : 2));
    // Unlike RIFF, the Wave64 form size counts its own header, so nothing is added to it.
    EXPECT_EQ(bound, LONGLONG(riffSize) - Pos(h));
    Close(h);
    ExpectDeleteKeepsAudio(
        name, [](HANDLE f, uint64_t* r) { return riff64_DeleteChunk(f, &QK_W64_BEXT, r); }, 40);
    EXPECT_EQ(Get64(Read(name), 16), riffSize - 40);
  }
}

TEST_F(ChunkTools, AiffFormatsMatchLibsndfile) {
  Sox("-r 44100 -c 1 -b 16 s.aiff");
  Sox("-r 96000 -c 2 -b 16 s.aifc");
  {
    // AIFF-C with little-endian samples.
    SF_INFO info{};
    info.samplerate = 22050;
    info.channels = 2;
    info.format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
    SNDFILE* f = sf_open(Native("l.aifc").c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<short> frames(2 * 1000);
    // The products wrap at 16 bits: 886 * 37 = 32782 is stored as -32754.
    for (size_t i = 0; i < frames.size(); ++i) frames[i] = short(i * 37);
    // sf_write_short counts single samples, not frames: 2000 of them make 1000 frames.
    sf_write_short(f, frames.data(), sf_count_t(frames.size()));
    sf_close(f);
  }
  struct Case {
    const char* name;
    WORD tag;
    BOOL aifc, little;
  } cases[] = {{"s.aiff", 0xFE02, FALSE, FALSE}, {"s.aifc", 0xFE02, TRUE, FALSE}, {"l.aifc", 1, TRUE, TRUE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SoundFile sound = Sound(c.name);
    ASSERT_TRUE(sound.opened);
    HANDLE h = Open(c.name, GENERIC_READ);
    DWORD formSize = 0, frames = 0, offset = 0;
    // 2 is neither TRUE nor FALSE, so an output left unwritten fails the comparison below.
    BOOL aifc = 2, little = 2;
    ASSERT_TRUE(iff_IsAIFFFileEx(h, &formSize, &aifc, &little));
    EXPECT_EQ(aifc, c.aifc);
    EXPECT_EQ(little, c.little);
    EXPECT_EQ(formSize + 8, std::filesystem::file_size(dir_ / c.name));
    WAVEFORMATEX wfx{};
    ASSERT_EQ(iff_GetAIFFWfx(h, &wfx, &frames, &offset), S_OK);
    EXPECT_EQ(wfx.wFormatTag, c.tag);
    EXPECT_EQ(wfx.nChannels, sound.info.channels);
    EXPECT_EQ(int(wfx.nSamplesPerSec), sound.info.samplerate);
    EXPECT_EQ(wfx.nBlockAlign, 2 * sound.info.channels);
    EXPECT_EQ(wfx.nAvgBytesPerSec, wfx.nBlockAlign * wfx.nSamplesPerSec);
    EXPECT_EQ(frames, sound.info.frames);
    // The first sample at the data offset is libsndfile's first sample.
    const Bytes file = Read(c.name);
    const int16_t first = c.little ? int16_t(file[offset] | file[offset + 1] << 8)
                                   : int16_t(file[offset] << 8 | file[offset + 1]);
    // ReadSound holds samples as 32-bit values with a 16-bit sample in the upper half; the shift
    // brings it back.
    EXPECT_EQ(first, sound.samples[0] >> 16);
    Close(h);
  }
  // Deleting a chunk in front of the sound data.
  ExpectDeleteKeepsAudio(
      "s.aiff", [](HANDLE f, uint64_t* r) {
        DWORD n = 0;
        HRESULT hr = iff_DeleteChunk(f, QkIffId("COMT"), &n);
        *r = n;
        return hr;
      },
      8 + 26);
  // FVER holds one 4-byte time stamp, which makes 12 bytes with its header.
  ExpectDeleteKeepsAudio(
      "s.aifc", [](HANDLE f, uint64_t* r) {
        DWORD n = 0;
        HRESULT hr = iff_DeleteChunk(f, QkIffId("FVER"), &n);
        *r = n;
        return hr;
      },
      12);
  const Bytes left = Read("s.aiff");
  EXPECT_EQ(uint32_t(left[4] << 24 | left[5] << 16 | left[6] << 8 | left[7]), left.size() - 8);
}

TEST_F(ChunkTools, AiffRatesAgreeWithSox) {
  const std::vector<DWORD> rates = {8000,  11025, 16000,  22050,  32000,  44100,  48000,
                                    64000, 88200, 96000, 176400, 192000, 352800, 384000};
  std::string make;
  for (DWORD rate : rates)
    make += "sox -V1 -n -r " + std::to_string(rate) + " -c 1 -b 16 r" + std::to_string(rate) + ".aiff synth 0.001 sine 100 & ";
  // The sox runs go on side by side in the background. A plain wait succeeds whatever they return,
  // so a failed run shows only in the loop below.
  ASSERT_EQ(Tool(make + "wait"), 0);
  for (DWORD rate : rates) {
    SCOPED_TRACE(rate);
    const std::string name = "r" + std::to_string(rate) + ".aiff";
    HANDLE h = Open(name, GENERIC_READ);
    DWORD size = 0;
    ASSERT_EQ(iff_FindChunkFromStart(h, QkIffId("COMM"), &size), S_OK);
    BYTE comm[18];
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(h, comm, sizeof comm, &got, nullptr));
    WORD words[5];
    // The rate is the 10-byte extended float at offset 8 of COMM, behind channels (2), frames (4)
    // and sample size (2). After the swap words[0] is the exponent and words[1] to words[4] the
    // mantissa.
    std::memcpy(words, comm + 8, 10);
    aiff_WriteByteSwap16(words, 5);
    EXPECT_EQ(aiff_ConvertRate(SHORT(words[0]), words + 1), rate);
    WORD exponent = 0, mantissa[4];
    // The way back must give the very words sox wrote: 8000 is 1.953125 * 2^12, so the exponent is
    // 16383 + 12 = 0x400B and the mantissa starts with 0xFA00.
    aiff_CreateRate(rate, &exponent, mantissa);
    EXPECT_EQ(exponent, words[0]);
    EXPECT_EQ(std::vector<WORD>(mantissa, mantissa + 4), std::vector<WORD>(words + 1, words + 5));
    WAVEFORMATEX wfx{};
    ASSERT_EQ(iff_GetAIFFWfx(h, &wfx, nullptr, nullptr), S_OK);
    EXPECT_EQ(wfx.nSamplesPerSec, rate);
    Close(h);
  }
}

}  // namespace
