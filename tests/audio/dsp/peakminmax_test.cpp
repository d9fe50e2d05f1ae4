// Peak min/max kernels, their state, decimation and the sample sources: the edge cases of the
// value conversions and block lengths, the kernels over files sox made against a numpy model, and
// the file source's frames against libsndfile's for WAVE, Wave64 and AIFF.

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "audio/dsp/qkaudiopeak.h"
#include "audio/dsp/qkpeakminmax.h"
#include "audio/dsp/qkpeaksource.h"
#include "base/qkresult.h"
#include "formats/riff/qkwavehdr.h"
#include "dsp_support.h"

namespace peakkerneltest {

// Runs the kernel over samples in blocks of blockLength units; returns the finished pairs and the
// frames each finished block consumed.
template <class V>
std::vector<V> Blocks(QKSAMPLETYPE source, QKSAMPLETYPE value, const void* samples, LONG frames, LONG channels,
                      LONG blockLength, std::vector<LONG>* taken = nullptr) {
  // The state holds a minimum and a maximum per channel in the source's type, so 16 bytes per
  // channel are enough for the widest sample, a 64-bit float.
  std::vector<uint8_t> state(size_t(channels) * 16);
  QkAudioPeak_InitMinMaxArray(source, channels, state.data());
  // Room for one pair per channel and frame, with some to spare. That is enough as long as a block
  // is at least one frame long.
  std::vector<V> out(size_t(frames + 2) * 2 * channels);
  // index counts pairs, not frames or values, so it grows by the channel count per block and is
  // doubled for the final size.
  LONG index = 0, position = 0, left = frames, before = frames;
  const void* p = samples;
  // The kernel returns 1 for a finished block and 0 once the samples run out. It moves p and left
  // itself, while position and state carry what the next call needs. A last, incomplete block is
  // therefore never part of the result.
  while (QkAudioPeak_CalcMinMax(source, value, out.data(), index, blockLength, &p, &left, &position, channels,
                                state.data()) == 1) {
    index += channels;
    if (taken) taken->push_back(before - left);
    before = left;
  }
  out.resize(size_t(index) * 2);
  return out;
}

TEST(PeakKernels, BlocksOverlapByOneSampleAndCarryFractions) {
  const int16_t s[] = {0, 100, -50, 30};
  // The last sample of a block also opens the next one. The second block reads -50 and 30 but
  // starts from 100, hence the pair -50, 100 and not -50, 30.
  auto pairs = Blocks<int16_t>(QKSAMPLETYPE_S16, QKSAMPLETYPE_S16, s, 4, 1, 2 * QKPEAK_FRAME_UNITS);
  EXPECT_EQ(pairs, (std::vector<int16_t>{0, 100, -50, 100}));
  // 2.5 frames per block: 3, 2, 3, 2 ... frames.
  std::vector<int16_t> ramp(20);
  for (int i = 0; i < 20; ++i) ramp[i] = int16_t(i);
  std::vector<LONG> taken;
  // 40960 is 2.5 frames of 16384 units. The first block needs 3 whole frames and leaves half a
  // frame over, so the next needs only 2; eight blocks use up the 20 frames.
  Blocks<int16_t>(QKSAMPLETYPE_S16, QKSAMPLETYPE_S16, ramp.data(), 20, 1, 40960, &taken);
  EXPECT_EQ(taken, (std::vector<LONG>{3, 2, 3, 2, 3, 2, 3, 2}));
  // A block that spans calls: the state and the position carry over.
  std::vector<uint8_t> state(8);
  // Two channels of a 16-bit minimum and maximum fill the 8 bytes of state.
  QkAudioPeak_InitMinMaxArray(QKSAMPLETYPE_S16, 2, state.data());
  // Interleaved stereo: the left channel is 5, 9, -7 and the right one -5, -9, 7, with the third
  // frame in a second buffer.
  const int16_t a[] = {5, -5, 9, -9}, b[] = {-7, 7};
  int16_t out[4];
  LONG pos = 0, left = 2;
  const void* p = a;
  // Two of the three frames are there, so the call takes both and returns 0 with the block still
  // open.
  EXPECT_EQ(QkAudioPeak_CalcMinMax(QKSAMPLETYPE_S16, QKSAMPLETYPE_S16, out, 0, 3 * QKPEAK_FRAME_UNITS, &p, &left,
                                   &pos, 2, state.data()),
            0);
  EXPECT_EQ(pos, 2 * QKPEAK_FRAME_UNITS);
  // Only the pointer and the frame count are set for the new buffer. Resetting pos or state as
  // well would lose the first two frames.
  p = b;
  left = 1;
  EXPECT_EQ(QkAudioPeak_CalcMinMax(QKSAMPLETYPE_S16, QKSAMPLETYPE_S16, out, 0, 3 * QKPEAK_FRAME_UNITS, &p, &left,
                                   &pos, 2, state.data()),
            1);
  // Pairs are stored channel by channel, the minimum before the maximum.
  EXPECT_EQ((std::vector<int16_t>(out, out + 4)), (std::vector<int16_t>{-7, 9, -9, 7}));
}

TEST(PeakKernels, ValueConversions) {
  const float f[] = {1.0f, -1.0f, 0.5f};
  const uint8_t u8[] = {0x80, 0x00};
  struct Case {
    QKSAMPLETYPE source;
    const void* samples;
    // Positive full scale is clipped: 1.0 * 32768 is one more than int16_t holds, so 32767 is
    // expected, while -1.0 reaches -32768 exactly. Unsigned 8-bit samples are centred on 0x80, so
    // 0x00 is (0 - 128) / 128 = -1.0.
    double want16, want8, wantF;  // the value of the block's single sample
  } cases[] = {
      {QKSAMPLETYPE_F32, &f[0], 32767, 127, 1.0},
      {QKSAMPLETYPE_F32, &f[1], -32768, -128, -1.0},
      {QKSAMPLETYPE_F32, &f[2], 16384, 64, 0.5},
      {QKSAMPLETYPE_U8, &u8[0], 0, 0, 0.0},
      {QKSAMPLETYPE_U8, &u8[1], -32768, -128, -1.0},
  };
  for (const auto& c : cases) {
    // A block of one frame has its only sample as both minimum and maximum, so either half of the
    // pair can be checked.
    auto v16 = Blocks<int16_t>(c.source, QKSAMPLETYPE_S16, c.samples, 1, 1, QKPEAK_FRAME_UNITS);
    auto v8 = Blocks<int8_t>(c.source, QKSAMPLETYPE_S8, c.samples, 1, 1, QKPEAK_FRAME_UNITS);
    auto vf = Blocks<float>(c.source, QKSAMPLETYPE_F32, c.samples, 1, 1, QKPEAK_FRAME_UNITS);
    ASSERT_EQ(v16.size(), 2u);
    EXPECT_EQ(v16[0], c.want16) << c.source;
    EXPECT_EQ(v8[1], c.want8) << c.source;
    EXPECT_EQ(vf[0], c.wantF) << c.source;
  }
  // Packed 24-bit samples compare by their upper 16 bits: 0x7FFF00 and 0x7FFFFF are equal, so the
  // first one stays both minimum and maximum.
  const uint8_t s24[] = {0x00, 0xFF, 0x7F, 0xFF, 0xFF, 0x7F};
  uint8_t state[6] = {};
  QkAudioPeak_InitMinMaxArray(QKSAMPLETYPE_S24, 1, state);
  int16_t out[2];
  LONG pos = 0, left = 2;
  const void* p = s24;
  // The block asks for 3 frames and gets 2, so it stays unfinished and the state can be looked at
  // directly.
  EXPECT_EQ(QkAudioPeak_CalcMinMax(QKSAMPLETYPE_S24, QKSAMPLETYPE_S16, out, 0, 3 * QKPEAK_FRAME_UNITS, &p, &left,
                                   &pos, 1, state),
            0);
  // Bytes 0 to 2 hold the minimum and 3 to 5 the maximum, lowest byte first. 0x00 there belongs to
  // 0x7FFF00; the second sample would have left 0xFF.
  EXPECT_EQ(state[3], 0x00);  // the maximum is still the first sample
  // A NaN never replaces, and a NaN ending a block does not stop the next block's samples.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float withNan[] = {0.25f, nan, 0.75f, -0.5f};
  // Comparisons with NaN are false, so a NaN carried over as the second block's starting value
  // would keep 0.75 and -0.5 from ever replacing it, if the kernel only tested for smaller and
  // greater.
  auto pairs = Blocks<float>(QKSAMPLETYPE_F32, QKSAMPLETYPE_F32, withNan, 4, 1, 2 * QKPEAK_FRAME_UNITS);
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0], 0.25f);
  EXPECT_EQ(pairs[1], 0.25f);
  EXPECT_EQ(pairs[2], -0.5f);
  EXPECT_EQ(pairs[3], 0.75f);
  // Lookups.
  EXPECT_EQ(QkAudioPeak_GetMinMaxFunction(QKSAMPLETYPE_S16, QKSAMPLETYPE_S24IN32), nullptr);
  // Not every pairing has a kernel, so the result must be checked before use: 32-bit integer
  // sources convert to float, as the model test below does, but not to 16-bit values.
  EXPECT_EQ(QkAudioPeak_GetMinMaxFunction(QKSAMPLETYPE_S32, QKSAMPLETYPE_S16), nullptr);
  EXPECT_NE(QkAudioPeak_GetMinMaxFunction(QKSAMPLETYPE_NONE, QKSAMPLETYPE_F64), nullptr);
}

TEST(PeakKernels, StateDecimationAndReducers) {
  // Prime: the same type is copied (1); another value type converted (0); 18 refused.
  int16_t saved[] = {-16384, 16384};
  int16_t same[2] = {};
  EXPECT_EQ(QkAudioPeak_PrimeMinMaxArray(QKSAMPLETYPE_S16, 1, same, QKSAMPLETYPE_S16, saved), S_FALSE);
  EXPECT_EQ(same[1], 16384);
  float asFloat[2] = {};
  // Converted values are scaled to full scale 1.0: -16384 / 32768 = -0.5.
  EXPECT_EQ(QkAudioPeak_PrimeMinMaxArray(QKSAMPLETYPE_F32, 1, asFloat, QKSAMPLETYPE_S16, saved), S_OK);
  EXPECT_EQ(asFloat[0], -0.5f);
  EXPECT_EQ(asFloat[1], 0.5f);
  EXPECT_EQ(QkAudioPeak_PrimeMinMaxArray(QKSAMPLETYPE_S16, 1, same, QKSAMPLETYPE_S24, saved), E_INVALIDARG);

  // Decimation: a < b refused; a = 3, b = 2 over 3 inputs gives inputs 0-1 and input 2; a = 4,
  // b = 2 over 4 inputs gives three and one.
  const int16_t in[] = {1, 2, -3, 4, 5, 6, -7, 8};
  int16_t out[8] = {};
  EXPECT_EQ(QkAudioPeak_Resample(QKSAMPLETYPE_S16, out, 1, 2, 0, in, 4, 1), E_UNEXPECTED);
  // Packed 24-bit pairs can't be decimated; the ratio itself would be accepted.
  EXPECT_EQ(QkAudioPeak_Resample(QKSAMPLETYPE_S24, out, 4, 2, 0, in, 4, 1), E_UNEXPECTED);
  // The first output joins (1, 2) and (-3, 4) into (-3, 4); the second is (5, 6) alone.
  EXPECT_EQ(QkAudioPeak_Resample(QKSAMPLETYPE_S16, out, 3, 2, 0, in, 3, 1), S_OK);
  EXPECT_EQ((std::vector<int16_t>(out, out + 4)), (std::vector<int16_t>{-3, 4, 5, 6}));
  // The first output joins three inputs into (-3, 6), and (-7, 8) is left for the second, so even
  // a whole ratio of 2 doesn't split the inputs evenly here.
  EXPECT_EQ(QkAudioPeak_Resample(QKSAMPLETYPE_S16, out, 4, 2, 0, in, 4, 1), S_OK);
  EXPECT_EQ((std::vector<int16_t>(out, out + 4)), (std::vector<int16_t>{-3, 6, -7, 8}));
  EXPECT_EQ(QkAudioPeak_GetPeakResampleFunction(QKSAMPLETYPE_S32, 1), nullptr);

  // Reducers: three 16-bit stereo records to 8-bit and float pairs.
  const int16_t records[] = {-256, 512, 0, 1024, 768, 2048, -4096, 0, 0, 0, 100, 200};
  int8_t r8[4];
  // Returns the number of pairs written, one per channel. Going to 8 bits divides by 256: -256
  // becomes -1 and 2048 becomes 8.
  EXPECT_EQ(qk::peak::ReduceRecords(QKSAMPLETYPE_S16, QKSAMPLETYPE_S8, 0, r8, records, 3, 2), 2);
  EXPECT_EQ((std::vector<int8_t>(r8, r8 + 4)), (std::vector<int8_t>{-1, 8, -16, 4}));
  float rf[4];
  EXPECT_EQ(qk::peak::ReduceRecords(QKSAMPLETYPE_S16, QKSAMPLETYPE_F32, 0, rf, records, 3, 2), 2);
  // The right channel's minimum: -4096 / 32768 = -0.125.
  EXPECT_EQ(rf[2], -0.125f);
  // An unsupported conversion, here float records to 16-bit pairs, is reported as -1 and not as 0
  // pairs.
  EXPECT_EQ(qk::peak::ReduceRecords(QKSAMPLETYPE_F32, QKSAMPLETYPE_S16, 0, rf, records, 3, 2), -1);

  // Samples to pairs, in place, and block lengths.
  int16_t buf[4] = {16384, -32768, 0, 0};
  // Source and target are the same buffer and the output is twice as long. Writing the first pair
  // before reading the second sample would overwrite -32768, so the order of the work matters.
  EXPECT_EQ(qk::peak::SamplesToPairs(QKSAMPLETYPE_S16, buf, QKSAMPLETYPE_S16, buf, 2), S_OK);
  EXPECT_EQ((std::vector<int16_t>(buf, buf + 4)), (std::vector<int16_t>{16384, 16384, -32768, -32768}));
  const double d[] = {1.0, -0.25};
  int8_t p8[4];
  EXPECT_EQ(qk::peak::SamplesToPairs(QKSAMPLETYPE_S8, p8, QKSAMPLETYPE_F64, d, 2), S_OK);
  // 1.0 is clipped to 127, and -0.25 * 128 is -32.
  EXPECT_EQ((std::vector<int8_t>(p8, p8 + 4)), (std::vector<int8_t>{127, 127, -32, -32}));
  LONG l = 0;
  // 1000 frames over 4 blocks make 250 frames each, given in frame units.
  EXPECT_TRUE(qk::peak::BlockLength(1000, 4, &l));
  EXPECT_EQ(l, 250 * QKPEAK_FRAME_UNITS);
  // 2^40 frames in one block don't fit a LONG once scaled to units, so the call fails rather than
  // wrap around. A division by zero blocks is refused as well.
  EXPECT_FALSE(qk::peak::BlockLength(int64_t(1) << 40, 1, &l));
  EXPECT_FALSE(qk::peak::BlockLength(1000, 0, &l));
}

// ---- files sox made -----------------------------------------------------------------------------

struct SoxFiles : ::testing::Test {
  std::filesystem::path dir;
  void SetUp() override {
    // The process id keeps test runs that go on side by side out of each other's files.
    dir = std::filesystem::temp_directory_path() / ("qk_peaks_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Noise at 8 kHz: 0.2 s of stereo unless asked otherwise.
  std::string Make(const std::string& name, const std::string& encoding, int channels = 2,
                   const char* seconds = "0.2") {
    const std::string path = (dir / name).string();
    // -R makes sox's noise the same on each run and -D turns dithering off. At 8000 Hz the default
    // 0.2 s gives the 1600 frames the tests count on.
    const std::string cmd = "sox -D -R -n -r 8000 -c " + std::to_string(channels) + " " + encoding + " '" + path +
                            "' synth " + seconds + " whitenoise vol 0.9";
    // An ASSERT can't be used in a function that returns a value, so after a failing sox command
    // the test goes on with a path that may not exist.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return path;
  }
};

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

QKSAMPLETYPE TypeOf(const WAVEFORMATEX* f) {
  // The tag matters only at 32 bits, where integer and float share a width. A 24-bit file is
  // recognised by its width even when its tag is the extensible one.
  const bool isFloat = f->wFormatTag == 3;
  switch (f->wBitsPerSample) {
    case 8: return QKSAMPLETYPE_U8;
    case 16: return QKSAMPLETYPE_S16;
    case 24: return QKSAMPLETYPE_S24;
    case 32: return isFloat ? QKSAMPLETYPE_F32 : QKSAMPLETYPE_S32;
    default: return QKSAMPLETYPE_F64;
  }
}

TEST_F(SoxFiles, KernelsMatchAModelOfEveryType) {
  struct Case {
    const char* name;
    const char* encoding;
  } cases[] = {
      {"u8.wav", "-b 8 -e unsigned-integer"}, {"s16.wav", "-b 16 -e signed-integer"},
      {"s24.wav", "-b 24 -e signed-integer"}, {"s32.wav", "-b 32 -e signed-integer"},
      {"f32.wav", "-b 32 -e floating-point"}, {"f64.wav", "-b 64 -e floating-point"},
  };
  std::vector<std::string> lines;
  std::vector<std::vector<float>> ours;
  for (const auto& c : cases) {
    const std::string path = Make(c.name, c.encoding);
    CQkAudioPeakStreamReader* src = nullptr;
    ASSERT_EQ(QkAudio_CreateWaveFileStreamReader(&src, reinterpret_cast<LPCWSTR>(Wide(path).c_str())), S_OK);
    ASSERT_EQ(src->Open(), S_OK);
    const WAVEFORMATEX* f = src->GetFormat();
    // GetLength counts frames, so the buffer size is frames times the bytes of one frame over all
    // channels.
    std::vector<uint8_t> data(size_t(src->GetLength()) * f->nBlockAlign);
    DWORD got = 0;
    ASSERT_EQ(src->Read(0, 0, data.data(), LONG(src->GetLength()), &got), S_OK);
    ASSERT_EQ(got, 1600u);
    // 1600 / 256 is 6.25: six blocks are finished, and the last 64 frames give no pair.
    ours.push_back(Blocks<float>(TypeOf(f), QKSAMPLETYPE_F32, data.data(), LONG(got), 2, 256 * QKPEAK_FRAME_UNITS));
    // f was obtained from src, so the source has to live until Blocks has used the format.
    QkAudio_DestroyWaveFileStreamReader(src);
    // One request per file, its path and the block length, in the order of cases, so that rows[i]
    // belongs to ours[i].
    lines.push_back(path + " 256");
  }
  auto rows = qkdsptest::Reference("peaks", lines);
  for (size_t i = 0; i < rows.size(); ++i) {
    auto model = qkdsptest::Numbers(rows[i]);
    ASSERT_EQ(ours[i].size(), 6u * 4) << cases[i].name;  // six whole blocks of 256 frames
    // The model's double is rounded to float first, and then the two must be exactly equal, with
    // no tolerance.
    for (size_t k = 0; k < ours[i].size(); ++k) EXPECT_EQ(ours[i][k], float(model[k])) << cases[i].name << " " << k;
  }
}

// The files sox writes with the extensible format record (every 24-bit file, every file of more
// than two channels): both built-in sources keep the record whole, so the sample type is the
// sub-format's, and a build from the file gives the model's records (16-bit values: the model's
// float peaks times 32768, exactly for 16- and 24-bit samples).
TEST_F(SoxFiles, PeaksOfExtensibleFilesEqualTheModel) {
  struct Case {
    const char* name;
    const char* encoding;
    int channels;
    QKSAMPLETYPE type;
  } cases[] = {{"x24.wav", "-b 24 -e signed-integer", 2, QKSAMPLETYPE_S24},
               {"x6.wav", "-b 16 -e signed-integer", 6, QKSAMPLETYPE_S16}};
  std::vector<std::string> lines;
  // 0.256 s at 8000 Hz is 2048 frames, exactly 8 blocks of 256, so no partial block comes into the
  // comparison.
  for (const auto& c : cases) lines.push_back(Make(c.name, c.encoding, c.channels, "0.256") + " 256");
  auto rows = qkdsptest::Reference("peaks", lines);
  ASSERT_EQ(rows.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = (dir / c.name).string();
    const std::u16string wide = Wide(path);
    const auto* name = reinterpret_cast<LPCWSTR>(wide.c_str());
    ULONGLONG frames = 0, offset = 0;
    // The caller owns the returned format and releases it with std::free once both readers have
    // been checked.
    WAVEFORMATEX* format = QkGetFileWfx(name, &frames, &offset);
    ASSERT_NE(format, nullptr);
    ASSERT_EQ(format->wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    ASSERT_EQ(frames, 2048u);
    CQkAudioPeakWaveFileReader file(name);
    // Only the format is asked of this source, so it needs no samples.
    CQkAudioPeakWaveMemReader memory(format, 2048, nullptr);
    EXPECT_EQ(QkAudio_GetSampleType(file.GetFormat()), c.type);
    EXPECT_EQ(QkAudio_GetSampleType(memory.GetFormat()), c.type);
    std::free(format);

    IQkAudioPeak* peak = nullptr;
    // No peak file exists beside the media yet. Creation answers S_FALSE, and Build then computes
    // the records.
    ASSERT_EQ(QkAudioPeak_CreateInstance(&peak, nullptr, name, nullptr, 256, -1, 0), S_FALSE);
    EXPECT_EQ(peak->Build(1, nullptr), S_OK);
    // The instance is released before the peak file is opened for reading.
    peak->Release();
    // The last four characters, ".wav", give way to ".qkk", so x24.wav has its peaks in x24.qkk.
    std::ifstream in(dir / (std::string(c.name).substr(0, std::string(c.name).size() - 4) + ".qkk"), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    const auto model = qkdsptest::Numbers(rows[i]);
    // 8 blocks x channels x 2 values: 32 for the stereo file and 96 for the six-channel one. At 2
    // bytes each after the 64-byte header, the files are 128 and 256 bytes long.
    ASSERT_EQ(model.size(), size_t(8 * c.channels * 2));
    ASSERT_EQ(bytes.size(), 64 + model.size() * 2);
    for (size_t k = 0; k < model.size(); ++k) {
      int16_t v;
      // Copied out because a char buffer at this offset is not an int16_t object; reading it
      // through a cast pointer would be undefined.
      std::memcpy(&v, bytes.data() + 64 + 2 * k, 2);
      // The product is not rounded, so the model's peak must scale to a whole number for the two
      // to match.
      EXPECT_EQ(v, model[k] * 32768) << k;
    }
  }
}

TEST_F(SoxFiles, FileSourceFramesEqualLibsndfiles) {
  struct Case {
    const char* name;
    const char* encoding;
  } cases[] = {{"a.wav", "-b 24 -e signed-integer"}, {"a.w64", "-b 16 -e signed-integer"},
               {"a.aiff", "-b 16 -e signed-integer"}};
  // A fixed seed gives the same series of read lengths on each run, so a failure can be repeated.
  std::mt19937 rng(3);
  for (const auto& c : cases) {
    const std::string path = Make(c.name, c.encoding);
    SF_INFO info{};
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr) << c.name;
    CQkAudioPeakWaveFileReader src(reinterpret_cast<LPCWSTR>(Wide(path).c_str()));
    // Length and format are already known from construction, before Open is called.
    ASSERT_EQ(src.GetLength(), info.frames) << c.name;
    const size_t align = src.GetFormat()->nBlockAlign;
    std::vector<uint8_t> theirs(size_t(info.frames) * align);
    // Takes the bytes as stored, without libsndfile's conversion to another sample type, so they
    // can be compared byte for byte.
    ASSERT_EQ(sf_read_raw(sf, theirs.data(), sf_count_t(theirs.size())), sf_count_t(theirs.size()));
    sf_close(sf);
    ASSERT_EQ(src.Open(), S_OK);
    std::vector<uint8_t> mine(theirs.size() + align * 64);
    int64_t at = 0;
    for (;;) {
      DWORD got = 0;
      // Lengths of 1 to 300 frames put the seams between reads at irregular places. The end shows
      // as S_OK with 0 frames, not as an error, and that ends the loop.
      LONG capacity = LONG(1 + rng() % 300);
      ASSERT_EQ(src.Read(at, 0, mine.data() + at * align, capacity, &got), S_OK);
      if (got == 0) break;
      at += got;
    }
    EXPECT_EQ(at, info.frames);
    // Drops the spare room at the end, since vectors of different length would never compare
    // equal.
    mine.resize(theirs.size());
    EXPECT_EQ(mine, theirs) << c.name;
    // Reading backwards seeks; the frames are the same.
    std::vector<uint8_t> one(align);
    DWORD got = 0;
    ASSERT_EQ(src.Read(7, 0, one.data(), 1, &got), S_OK);
    EXPECT_EQ(0, std::memcmp(one.data(), theirs.data() + 7 * align, align));
  }
}

TEST_F(SoxFiles, SourceEdgeCases) {
  // A text file: the source exists with format tag 0, and opening it fails.
  const auto text = dir / "notes.txt";
  { FILE* f = std::fopen(text.c_str(), "w"); std::fputs("not audio at all\n", f); std::fclose(f); }
  CQkAudioPeakStreamReader* src = nullptr;
  EXPECT_EQ(QkAudio_CreateWaveFileStreamReader(&src, reinterpret_cast<LPCWSTR>(Wide(text.string()).c_str())),
            QK_E_FILEOPEN);
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->GetFormat()->wFormatTag, 0);
  EXPECT_EQ(src->Open(), QK_E_FILEOPEN);
  EXPECT_EQ(src->GetStreamIndex(), -1);
  DWORD got = 7;
  EXPECT_EQ(src->Read(0, 0, &got, 1, &got), QK_E_FILEOPEN);
  // The failed creation still handed over an object, so it has to be destroyed like a working one.
  // Destroying nullptr is allowed and also gives S_OK.
  EXPECT_EQ(QkAudio_DestroyWaveFileStreamReader(src), S_OK);
  EXPECT_EQ(QkAudio_DestroyWaveFileStreamReader(nullptr), S_OK);

  // A memory source of 10 mono 16-bit frames.
  WAVEFORMATEX f{};
  f.wFormatTag = 1;
  f.nChannels = 1;
  f.nSamplesPerSec = 8000;
  f.wBitsPerSample = 16;
  f.nBlockAlign = 2;
  f.cbSize = 22;  // extra bytes are not kept
  int16_t samples[10];
  for (int i = 0; i < 10; ++i) samples[i] = int16_t(i * 10);
  CQkAudioPeakWaveMemReader mem(&f, 10, samples);
  // f claims 22 extra bytes but has none behind it, so copying them would read past the struct.
  // The format is therefore kept with cbSize 0, unlike the extensible formats above, which are
  // kept whole.
  EXPECT_EQ(mem.GetFormat()->cbSize, 0);
  EXPECT_EQ(mem.Open(), S_OK);
  int16_t out[4] = {};
  // Four frames are asked for at frame 9 of 10, so just the last one arrives, with the value 9 *
  // 10 = 90. A start right at the end is S_OK with 0 frames; a negative start is an error.
  EXPECT_EQ(mem.Read(9, 0, out, 4, &got), S_OK);
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(out[0], 90);
  EXPECT_EQ(mem.Read(10, 0, out, 4, &got), S_OK);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(mem.Read(-1, 0, out, 4, &got), QK_E_FILEREAD);
  char16_t name[6];
  // Six units hold five characters and the terminator, so the name is cut to fit and can still be
  // read as a string.
  EXPECT_EQ(mem.GetName(reinterpret_cast<LPWSTR>(name), 6, 1), S_FALSE);
  EXPECT_EQ(std::u16string(name), u"::(Me");
  // The memory source refuses conversion even when asked for a format of the same sample type, so
  // its data is only reached through Read.
  EXPECT_EQ(mem.ReadConverted(0, 0, out, 1, &got, &f), E_NOTIMPL);
}

}  // namespace peakkerneltest
