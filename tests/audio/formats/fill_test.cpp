// Silence over whole buffers and single channels, the fill with one frame, and the full scale of a
// bit depth.
#include <gtest/gtest.h>

#include "audio/formats/qkaudiofill.h"
#include "test_support.h"

using namespace qktest;

namespace {

using Bytes_ = std::vector<uint8_t>;

// A record of room for the extensible form; tag 0xFFFE takes sub-format `sub`.
WAVEFORMATEXTENSIBLE Record(WORD tag, WORD bits, WORD channels, const GUID& sub = KSDATAFORMAT_SUBTYPE_PCM) {
  WAVEFORMATEXTENSIBLE e{};
  if (tag == WAVE_FORMAT_EXTENSIBLE) {
    _qkwaveformat::FillWfExt(&e, 48000, bits, channels, bits, 0, sub);
  } else {
    // The sample size is bits / 8 in whole bytes, so 12 bits count as one byte and a 12-bit stereo
    // frame as two. Tests that need another container size overwrite nBlockAlign afterwards.
    e.Format.wFormatTag = tag;
    e.Format.nChannels = channels;
    e.Format.nSamplesPerSec = 48000;
    e.Format.wBitsPerSample = bits;
    e.Format.nBlockAlign = WORD(bits / 8 * channels);
    e.Format.nAvgBytesPerSec = e.Format.nBlockAlign * 48000u;
  }
  return e;
}

// A double holds every 32-bit integer exactly, so one value type serves both integer and float
// samples and the cast to int64_t loses nothing for whole numbers.
void EncodeAny(int t, uint8_t* p, double v) {
  if (IsFloat(t))
    EncodeFloat(t, p, v);
  else
    EncodeInt(t, p, int64_t(v));
}

// Builds one stereo frame, left sample first, used both as the source and as the expected result.
Bytes_ FillPair(int t, double left, double right) {
  Bytes_ b(2 * Bytes(t));
  EncodeAny(t, b.data(), left);
  EncodeAny(t, b.data() + Bytes(t), right);
  return b;
}

}  // namespace

TEST(FillSilence, ByFormatTag) {
  // Both markers are negative, so neither can be mistaken for a fill byte. They differ in the
  // result: kUntouched expects S_OK with nothing written, kFail expects E_FAIL with nothing
  // written.
  constexpr int kUntouched = -1, kFail = -2;
  const GUID signedSub = QkAudio_SubFormatOfTag(WAVE_FORMAT_QK_PCM_SIGNED);
  struct Case {
    WORD tag, bits;
    GUID sub;
    int fill;  // the byte every byte becomes, or kUntouched / kFail
  } cases[] = {
      {WAVE_FORMAT_PCM, 8, {}, 0x80},
      {WAVE_FORMAT_PCM, 16, {}, 0},
      {WAVE_FORMAT_PCM, 24, {}, 0},
      {WAVE_FORMAT_IEEE_FLOAT, 32, {}, 0},
      {WAVE_FORMAT_QK_PCM_UNPACKED, 32, {}, 0},
      {WAVE_FORMAT_QK_PCM_SIGNED, 8, {}, 0},
      {WAVE_FORMAT_QK_PCM_BIGENDIAN, 8, {}, 0x80},
      {WAVE_FORMAT_QK_PCM_BIGENDIAN, 16, {}, 0},
      {WAVE_FORMAT_EXTENSIBLE, 8, KSDATAFORMAT_SUBTYPE_PCM, 0x80},
      {WAVE_FORMAT_EXTENSIBLE, 24, KSDATAFORMAT_SUBTYPE_PCM, 0},
      {WAVE_FORMAT_EXTENSIBLE, 32, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 0},
      {WAVE_FORMAT_EXTENSIBLE, 8, signedSub, kUntouched},
      {WAVE_FORMAT_EXTENSIBLE, 16, GUID{}, kUntouched},
      {2, 16, {}, kFail},
      {WAVE_FORMAT_QK_PCM_INT32, 16, {}, kFail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "tag " << std::hex << c.tag << std::dec << " bits " << c.bits);
    const WAVEFORMATEXTENSIBLE r = Record(c.tag, c.bits, 2, c.sub);
    // The initial 0x33 differs from both silence bytes, 0 and 0x80, so every written byte shows.
    // For 24-bit stereo the frame is 6 bytes: 30 bytes belong to the five frames and the last 4
    // must survive.
    Bytes_ buf(size_t(r.Format.nBlockAlign) * 5 + 4, 0x33);
    EXPECT_EQ(QkAudio_FillSilence(&r.Format, buf.data(), 5), c.fill == kFail ? E_FAIL : S_OK);
    for (size_t i = 0; i < buf.size(); ++i) {
      const bool inside = i < size_t(r.Format.nBlockAlign) * 5;
      // Bytes past the frames must keep 0x33 in every case, and bytes within them too when the
      // case's fill is negative.
      ASSERT_EQ(buf[i], inside && c.fill >= 0 ? c.fill : 0x33) << "byte " << i;
    }
    // No frames: success whatever the format, nothing written.
    EXPECT_EQ(QkAudio_FillSilence(&r.Format, nullptr, 0), S_OK);
  }
}

TEST(FillSilence, BySampleTypeOfDescriptor) {
  // The eleven sample types are followed by 0, 128 and 129, which the call must refuse.
  for (int t : {16, 49, 17, 64, 18, 65, 48, 19, 66, 32, 33, 0, 128, 129}) {
    SCOPED_TRACE(t);
    _qkwaveformat f;
    f.Init(48000, QKSAMPLETYPE(t), 2, 0, 32);
    // The refused types are given 4 bytes per sample instead of asking Bytes for a size. Their
    // buffer is then 2 * 4 * 3 = 24 bytes, enough to show that a failing call writes nothing.
    f.nBlockAlign = WORD(2 * (t == 128 || t == 129 || t == 0 ? 4 : Bytes(t)));
    Bytes_ buf(size_t(f.nBlockAlign) * 3, 0x33);
    const bool fails = t == 0 || t == 128 || t == 129;
    EXPECT_EQ(QkAudio_FillSilence(&f, buf.data(), 3), fails ? E_FAIL : S_OK);
    // Only unsigned 8-bit has its silence at 0x80; signed 8-bit, type 49, is silent at 0 like the
    // wider types.
    for (uint8_t b : buf) ASSERT_EQ(b, fails ? 0x33 : t == 16 ? 0x80 : 0);
    EXPECT_EQ(QkAudio_FillSilence(&f, nullptr, 0), S_OK);
  }
}

// Unlike the whole-buffer fill, the single-channel fill refuses the extensible tag and also depths
// that do not suit the tag, such as 16-bit float or 12-bit PCM. A channel index equal to the
// channel count is refused too.
TEST(FillSilence, OneChannel) {
  struct Case {
    WORD tag, bits, channels;
    DWORD channel;
    HRESULT result;
    Bytes_ expect;  // the buffer of three frames after the call, from all bytes 0x33
  };
  // Repeats one expected frame three times, so a case shows which bytes of a frame change and
  // which belong to the neighbouring channels.
  auto frames = [](std::initializer_list<uint8_t> frame) {
    Bytes_ b;
    for (int i = 0; i < 3; ++i) b.insert(b.end(), frame);
    return b;
  };
  const Case cases[] = {
      {WAVE_FORMAT_PCM, 8, 2, 1, S_OK, frames({0x33, 0x80})},
      {WAVE_FORMAT_QK_PCM_SIGNED, 8, 2, 0, S_OK, frames({0x00, 0x33})},
      {WAVE_FORMAT_QK_PCM_BIGENDIAN, 8, 2, 0, S_OK, frames({0x80, 0x33})},
      {WAVE_FORMAT_PCM, 24, 3, 1, S_OK, frames({0x33, 0x33, 0x33, 0, 0, 0, 0x33, 0x33, 0x33})},
      {WAVE_FORMAT_IEEE_FLOAT, 64, 2, 1, S_OK, frames({0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0, 0, 0, 0, 0, 0, 0, 0})},
      // 24-bit samples of the unpacked tag sit in 32-bit containers.
      {WAVE_FORMAT_QK_PCM_UNPACKED, 24, 2, 1, S_OK, frames({0x33, 0x33, 0x33, 0x33, 0, 0, 0, 0})},
      {WAVE_FORMAT_PCM, 8, 1, 0, S_OK, frames({0x80})},  // mono: the whole buffer
      {WAVE_FORMAT_PCM, 8, 2, 2, E_FAIL, frames({0x33, 0x33})},
      {WAVE_FORMAT_EXTENSIBLE, 16, 2, 0, E_FAIL, frames({0x33, 0x33, 0x33, 0x33})},
      {WAVE_FORMAT_IEEE_FLOAT, 16, 2, 0, E_FAIL, frames({0x33, 0x33, 0x33, 0x33})},
      {WAVE_FORMAT_PCM, 12, 2, 0, E_FAIL, frames({0x33, 0x33})},
      {2, 16, 2, 0, E_FAIL, frames({0x33, 0x33, 0x33, 0x33})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "tag " << std::hex << c.tag << std::dec << " bits " << c.bits << " channel "
                                    << c.channel);
    WAVEFORMATEXTENSIBLE r = Record(c.tag, c.bits, c.channels);
    // Record would give 24-bit stereo a frame of 6 bytes, but this tag keeps each sample in 4
    // bytes, so the frame is 8 and channel 1 starts at byte 4.
    if (c.tag == WAVE_FORMAT_QK_PCM_UNPACKED) r.Format.nBlockAlign = WORD(4 * c.channels);
    Bytes_ buf(c.expect.size(), 0x33);
    EXPECT_EQ(QkAudio_FillSilenceChannel(&r.Format, buf.data(), c.channel, 3), c.result);
    EXPECT_EQ(Hex(buf.data(), int(buf.size())), Hex(c.expect.data(), int(c.expect.size())));
  }
  // A block align too short for the channels' samples: refused, nothing written beyond (or within)
  // frames of nBlockAlign bytes.
  WAVEFORMATEXTENSIBLE narrow = Record(WAVE_FORMAT_PCM, 16, 2);
  // Two 16-bit channels need 4 bytes. With frames of 2, channel 1 would start at byte 2, already
  // in the next frame, and the last write would fall past the three frames.
  narrow.Format.nBlockAlign = 2;
  Bytes_ buf(16, 0x33);
  EXPECT_EQ(QkAudio_FillSilenceChannel(&narrow.Format, buf.data(), 1, 3), E_FAIL);
  EXPECT_EQ(buf, Bytes_(16, 0x33));
  // The channel is checked before the frame count; no frames then succeed.
  const WAVEFORMATEXTENSIBLE stereo = Record(WAVE_FORMAT_PCM, 16, 2);
  // Channel 2 of a stereo format is out of range, so the call fails even with no frames and a null
  // buffer.
  EXPECT_EQ(QkAudio_FillSilenceChannel(&stereo.Format, nullptr, 2, 0), E_FAIL);
  EXPECT_EQ(QkAudio_FillSilenceChannel(&stereo.Format, nullptr, 1, 0), S_OK);
}

TEST(FillWithSample, ConvertsTheStereoPair) {
  struct Case {
    int dt, st;
    double srcL, srcR, dstL, dstR;
  };
  // Full scale at 24 bits, 2^23, so x / k24 is a float of x steps.
  const double k24 = 8388608.0;
  // Halves go to even: 384 / 256 = 1.5 gives 2, 0.5 of a step gives 0 and 1.5 steps give 2.
  // Integer results clamp: the 48 word 0x01000000 is 65536 at 16 bits and becomes 32767. Float
  // results do not clamp, so the same word gives 16777216 / 8388608 = 2.0, and 1.5 passes from
  // single to double unchanged.
  const Case cases[] = {
      {18, 17, 16384, -16384, 16384 * 256, -16384 * 256},
      {19, 17, 16384, -16384, 16384 * 65536.0, -16384 * 65536.0},
      {32, 17, 16384, -16384, 0.5, -0.5},
      {33, 17, -32768, 1, -1.0, 1 / 32768.0},
      {48, 17, 16384, -1, 16384 * 256, -256},
      {17, 18, 384, -8388608, 2, -32768},  // s / 256, halves to even
      {17, 18, 8388607, -129, 32767, -1},
      {19, 18, 8388607, -1, 8388607 * 256.0, -256},
      {32, 18, 4194304, -1, 0.5, -1 / k24},
      {33, 18, 4194304, -1, 0.5, -1 / k24},
      {48, 18, 8388607, -8388608, 8388607, -8388608},
      {17, 32, 1.0, -0.25, 32767, -8192},
      {18, 32, 1.0, -0.25, 8388607, -2097152},
      {19, 32, 1.0, -0.25, 2147483647, -536870912},
      {33, 32, 1.5, -0.25, 1.5, -0.25},
      {48, 32, -1.0, 0.5 / k24, -8388608, 0},
      {17, 33, -1.0, 0.5 / 32768, -32768, 0},
      {18, 33, 2.0, 1.5 / k24, 8388607, 2},
      {19, 33, -3.0, 0.5, -2147483648.0, 1073741824},
      {32, 33, 0.1, -1.0, double(0.1f), -1.0},
      {48, 33, 1.0, -0.5, 8388607, -4194304},
      {17, 48, 0x01000000, -1000, 32767, -4},
      {18, 48, 0x01000000, -1000, 8388607, -1000},
      {19, 48, 0x01000000, -1000, 0x7FFFFF00, -256000},
      {32, 48, 0x01000000, -1000, 2.0, -1000 / k24},
      {33, 48, -0x01000000, 1, -2.0, 1 / k24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dt << "<-" << c.st);
    WAVEFORMATEX df, sf;
    QkAudio_InitWfx(&df, 48000, QKSAMPLETYPE(c.dt), 2);
    QkAudio_InitWfx(&sf, 48000, QKSAMPLETYPE(c.st), 2);
    const Bytes_ frame = FillPair(c.st, c.srcL, c.srcR), want = FillPair(c.dt, c.dstL, c.dstR);
    // Four frames and 3 spare bytes; the spare bytes must still read 33 33 33 after the fill.
    Bytes_ dst(want.size() * 4 + 3, 0x33);
    EXPECT_EQ(QkAudio_FillWithSample(&df, dst.data(), &sf, frame.data(), 4), S_OK);
    for (int f = 0; f < 4; ++f)
      EXPECT_EQ(Hex(&dst[f * want.size()], int(want.size())), Hex(want.data(), int(want.size()))) << "frame " << f;
    EXPECT_EQ(Hex(&dst[4 * want.size()], 3), "333333");
  }
}

TEST(FillWithSample, SilenceAndFrameCopies) {
  auto wfx = [](int t, WORD channels) {
    WAVEFORMATEX w;
    QkAudio_InitWfx(&w, 48000, QKSAMPLETYPE(t), channels);
    return w;
  };
  // The first 18 bytes are distinct and not zero, so a copied frame of six 16-bit channels, 12
  // bytes, cannot pass for silence or for a shifted copy.
  const uint8_t frame[48] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  struct Case {
    const char* what;
    WAVEFORMATEX df, sf;
    int fill;  // every byte of the frames, or -1 for copies of `frame`
  } cases[] = {
      {"equal formats of six channels repeat the frame", wfx(17, 6), wfx(17, 6), -1},
      {"32-bit integer source gives silence", wfx(17, 2), wfx(19, 2), 0},
      {"unsigned 8-bit destination gives its silence", wfx(16, 2), wfx(17, 2), 0x80},
      {"big-endian source gives silence", wfx(32, 2), wfx(64, 2), 0},
      {"a converting fill into a mono buffer gives silence", wfx(32, 1), wfx(17, 2), 0},
      {"a converting fill from a mono frame gives silence", wfx(32, 2), wfx(17, 1), 0},
      {"a frame shorter than the destination's gives silence", wfx(17, 6), wfx(17, 2), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes_ dst(size_t(c.df.nBlockAlign) * 3 + 2, 0x33);
    // Pairs that cannot be converted still return S_OK: the fallback is the destination's silence,
    // not an error, so only the bytes tell the cases apart.
    EXPECT_EQ(QkAudio_FillWithSample(&c.df, dst.data(), &c.sf, frame, 3), S_OK);
    for (size_t i = 0; i < dst.size(); ++i) {
      const size_t f = c.df.nBlockAlign;
      // Past the three frames the old 0x33 must remain; within them each byte is either the
      // silence byte or the source byte at the same place in the frame, hence i % f.
      const int want = i >= 3 * f ? 0x33 : c.fill >= 0 ? c.fill : frame[i % f];
      ASSERT_EQ(dst[i], want) << "byte " << i;
    }
  }
  const WAVEFORMATEX s16 = wfx(17, 2);
  // With no frames the null destination and null source must not be touched.
  EXPECT_EQ(QkAudio_FillWithSample(&s16, nullptr, &s16, nullptr, 0), S_OK);
  // A converting fill between records whose frames are too short for the stereo pair: silence over
  // the destination's frames, nothing written beyond them and nothing read beyond the source frame.
  WAVEFORMATEX shortDst = wfx(32, 2), shortSrc = s16;
  // Stereo float needs 8 bytes and stereo 16-bit needs 4, so each record is cut to half of what
  // its pair takes.
  shortDst.nBlockAlign = 4;
  shortSrc.nBlockAlign = 2;
  const struct {
    WAVEFORMATEX df, sf;
  } narrow[] = {{shortDst, s16}, {wfx(32, 2), shortSrc}};
  for (const auto& c : narrow) {
    SCOPED_TRACE(testing::Message() << "block aligns " << c.df.nBlockAlign << " <- " << c.sf.nBlockAlign);
    Bytes_ dst(32, 0x33);
    EXPECT_EQ(QkAudio_FillWithSample(&c.df, dst.data(), &c.sf, frame, 3), S_OK);
    Bytes_ want(32, 0x33);
    // The silence covers 3 * 4 = 12 bytes for the short destination and 3 * 8 = 24 for the full
    // one; the rest of the 32 bytes keeps 0x33.
    std::fill(want.begin(), want.begin() + 3 * c.df.nBlockAlign, 0);
    EXPECT_EQ(dst, want);
  }
}

TEST(NormalizeFactor, FullScaleOfIntegerDepths) {
  // The factor is 2^(bits - 1) for 8, 16, 24 and 32 bits, so 16 gives 32768. Other depths, zero
  // and negative ones included, give 1.0, which leaves a value unchanged when it is scaled. The
  // 32-bit factor 2147483648 does not fit a signed 32-bit integer, so the expected values are
  // doubles.
  const std::pair<INT, double> cases[] = {{8, 128.0},   {16, 32768.0}, {24, 8388608.0}, {32, 2147483648.0},
                                          {12, 1.0},    {0, 1.0},      {64, 1.0},       {-16, 1.0}};
  for (auto [bits, f] : cases) EXPECT_EQ(QkAudio_GetNormalizeFactor(bits), f) << bits;
}
