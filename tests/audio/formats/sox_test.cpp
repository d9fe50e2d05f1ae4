// Interoperation with sox: widening conversions give sox's payload bytes (dither off), and a
// multichannel extensible format chunk written by sox reads and writes back field for field.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/formats/qkaudiocopy.h"
#include "platform/winmem.h"

namespace {

namespace fs = std::filesystem;

struct Wav {
  std::vector<uint8_t> fmt, data;
  QKSAMPLETYPE Type() const {
    const WAVEFORMATEXTENSIBLE e = Record();
    return QkAudio_GetSampleType(&e.Format);
  }
  // The format chunk as a record (zero-padded to the extensible size).
  WAVEFORMATEXTENSIBLE Record() const {
    WAVEFORMATEXTENSIBLE e{};
    std::memcpy(&e, fmt.data(), std::min(fmt.size(), sizeof e));
    return e;
  }
};

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

bool ReadWav(const fs::path& path, Wav* wav) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) return false;
  for (size_t pos = 12; pos + 8 <= b.size();) {
    const uint32_t size = Le32(&b[pos + 4]);
    const size_t body = pos + 8, end = std::min(b.size(), body + size);
    if (std::memcmp(&b[pos], "fmt ", 4) == 0) wav->fmt.assign(b.begin() + body, b.begin() + end);
    if (std::memcmp(&b[pos], "data", 4) == 0) wav->data.assign(b.begin() + body, b.begin() + end);
    pos = body + size + (size & 1);
  }
  return !wav->fmt.empty() && !wav->data.empty();
}

class Sox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("sox --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed";
    dir_ = fs::temp_directory_path() /
           ("qk_sox_" + std::to_string(getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  // Runs sox with the arguments; file names are relative to the test's folder.
  void RunSox(const std::string& args) {
    const std::string cmd = "cd '" + dir_.string() + "' && sox -V1 " + args + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  Wav Load(const char* name) {
    Wav w;
    EXPECT_TRUE(ReadWav(dir_ / name, &w)) << name;
    return w;
  }
  // Converts the payload of one file into the sample type of another with our kernels.
  std::vector<uint8_t> Convert(const Wav& from, const Wav& to) {
    const WAVEFORMATEXTENSIBLE src = from.Record(), dst = to.Record();
    _qkwaveformat s, d;
    s.Init(32, src.Format);
    d.Init(32, dst.Format);
    const LONG frames = LONG(from.data.size() / s.nBlockAlign);
    std::vector<uint8_t> out(size_t(frames) * d.nBlockAlign);
    EXPECT_EQ(QkAudio_Copy(&d, out.data(), &s, from.data.data(), frames, 1.0f), S_OK);
    return out;
  }

  fs::path dir_;
};

}  // namespace

TEST_F(Sox, EightToSixteenBits) {
  RunSox("-n -r 22050 -c 2 -b 8 -e unsigned-integer in.wav synth 0.5 sine 300 whitenoise gain -1");
  RunSox("-D in.wav -b 16 -e signed-integer out.wav");
  const Wav in = Load("in.wav"), out = Load("out.wav");
  ASSERT_EQ(in.Type(), QKSAMPLETYPE_U8);
  ASSERT_EQ(out.Type(), QKSAMPLETYPE_S16);
  EXPECT_EQ(Convert(in, out), out.data);
}

TEST_F(Sox, SixteenToTwentyFourBits) {
  RunSox("-n -r 44100 -c 2 -b 16 in.wav synth 0.5 sine 440 whitenoise gain -1");
  RunSox("-D in.wav -b 24 out.wav");
  const Wav in = Load("in.wav"), out = Load("out.wav");
  ASSERT_EQ(in.Type(), QKSAMPLETYPE_S16);
  ASSERT_EQ(out.Type(), QKSAMPLETYPE_S24);
  EXPECT_EQ(Convert(in, out), out.data);
}

TEST_F(Sox, SixChannelExtensibleFormatChunk) {
  RunSox("-n -r 48000 -c 6 -b 24 six.wav synth 0.05 sine 440");
  const Wav six = Load("six.wav");
  ASSERT_EQ(six.fmt.size(), 40u);
  const WAVEFORMATEXTENSIBLE e = six.Record();
  ASSERT_EQ(e.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);

  _qkwaveformat d;
  d.Init(32, e.Format);
  EXPECT_EQ(d.sampleType, QKSAMPLETYPE_S24);
  EXPECT_EQ(d.dwFlags, QKWF_EXTENSIBLE);
  EXPECT_EQ(d.dwChannelMask, e.dwChannelMask);
  EXPECT_EQ(d.nChannels, 6);
  EXPECT_EQ(d.nSamplesPerSec, 48000u);
  EXPECT_EQ(d.nBlockAlign, 18);
  EXPECT_EQ(d.nAvgBytesPerSec, 18u * 48000);

  WAVEFORMATEXTENSIBLE back;
  std::memset(&back, 0xCC, sizeof back);
  QkAudio_GeneralCopyWfx(&back.Format, sizeof back, d, QKWFCOPY_AUTO);
  EXPECT_EQ(back.Format.wFormatTag, e.Format.wFormatTag);
  EXPECT_EQ(back.Format.nChannels, e.Format.nChannels);
  EXPECT_EQ(back.Format.nSamplesPerSec, e.Format.nSamplesPerSec);
  EXPECT_EQ(back.Format.nAvgBytesPerSec, e.Format.nAvgBytesPerSec);
  EXPECT_EQ(back.Format.nBlockAlign, e.Format.nBlockAlign);
  EXPECT_EQ(back.Format.wBitsPerSample, e.Format.wBitsPerSample);
  EXPECT_EQ(back.Format.cbSize, e.Format.cbSize);
  EXPECT_EQ(back.Samples.wValidBitsPerSample, e.Samples.wValidBitsPerSample);
  EXPECT_EQ(back.dwChannelMask, e.dwChannelMask);
  EXPECT_EQ(back.SubFormat, e.SubFormat);
  EXPECT_EQ(std::memcmp(&back, six.fmt.data(), 40), 0);

  WAVEFORMATEX* alloc = QkAudio_AllocAndCopyWfx(d, QKWFCOPY_AUTO);
  ASSERT_NE(alloc, nullptr);
  EXPECT_EQ(std::memcmp(alloc, six.fmt.data(), 40), 0);
  GlobalFree(GlobalHandle(alloc));
}
