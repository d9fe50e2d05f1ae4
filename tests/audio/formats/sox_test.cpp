// Interoperation with sox: widening conversions give sox's payload bytes (dither off), and a
// multichannel extensible format chunk written by sox reads and writes back field for field.
#include "sox_support.h"

#include "audio/formats/qkaudiocopy.h"
#include "platform/qkwin.h"

namespace {

using qktest::Wav;

class Sox : public qktest::SoxFixture {
 protected:
  // Converts the payload of one file into the sample type of another with our kernels.
  std::vector<uint8_t> Convert(const Wav& from, const Wav& to) {
    const WAVEFORMATEXTENSIBLE src = from.Record(), dst = to.Record();
    _qkwaveformat s, d;
    // The first argument is the room in bytes. 32 is a descriptor without extra bytes, enough for
    // the uncompressed formats used here.
    s.Init(32, src.Format);
    d.Init(32, dst.Format);
    const LONG frames = LONG(from.data.size() / s.nBlockAlign);
    // Sized by the destination's frames: from stereo 8-bit to 16-bit a frame grows from 2 to 4
    // bytes.
    std::vector<uint8_t> out(size_t(frames) * d.nBlockAlign);
    EXPECT_EQ(QkAudio_Copy(&d, out.data(), &s, from.data.data(), frames, 1.0f), S_OK);
    return out;
  }
};

}  // namespace

TEST_F(Sox, EightToSixteenBits) {
  RunSox("-n -r 22050 -c 2 -b 8 -e unsigned-integer in.wav synth 0.5 sine 300 whitenoise gain -1");
  // Without dither, widening is exact on both sides: byte 0x90 stands for 144 - 128 = 16 and
  // becomes 16 * 256 = 4096.
  RunSox("-D in.wav -b 16 -e signed-integer out.wav");
  const Wav in = Load("in.wav"), out = Load("out.wav");
  // Stops here if sox chose another format, since the comparison would then exercise a different
  // conversion.
  ASSERT_EQ(in.Type(), QKSAMPLETYPE_U8);
  ASSERT_EQ(out.Type(), QKSAMPLETYPE_S16);
  EXPECT_EQ(Convert(in, out), out.data);
}

TEST_F(Sox, SixteenToTwentyFourBits) {
  RunSox("-n -r 44100 -c 2 -b 16 in.wav synth 0.5 sine 440 whitenoise gain -1");
  // Widening multiplies by 256, which in little-endian order puts a zero byte first: 34 12 becomes
  // 00 34 12.
  RunSox("-D in.wav -b 24 out.wav");
  const Wav in = Load("in.wav"), out = Load("out.wav");
  ASSERT_EQ(in.Type(), QKSAMPLETYPE_S16);
  ASSERT_EQ(out.Type(), QKSAMPLETYPE_S24);
  EXPECT_EQ(Convert(in, out), out.data);
}

TEST_F(Sox, SixChannelExtensibleFormatChunk) {
  RunSox("-n -r 48000 -c 6 -b 24 six.wav synth 0.05 sine 440");
  const Wav six = Load("six.wav");
  // Record() pads a shorter chunk with zeros, so this makes sure the fields below come from the
  // file. The 40-byte comparisons further down also rely on it.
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
  // Filled with a pattern, so that a field the copy fails to write shows up as a difference.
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
  // Covers the whole record at once; the checks above name the field that differs.
  EXPECT_EQ(std::memcmp(&back, six.fmt.data(), 40), 0);

  WAVEFORMATEX* alloc = QkAudio_AllocAndCopyWfx(d, QKWFCOPY_AUTO);
  ASSERT_NE(alloc, nullptr);
  EXPECT_EQ(std::memcmp(alloc, six.fmt.data(), 40), 0);
  // The copy belongs to the caller. GlobalFree takes a handle, which GlobalHandle finds from the
  // pointer.
  GlobalFree(GlobalHandle(alloc));
}
