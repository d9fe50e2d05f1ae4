// Channel operations: extraction and insertion for every container size, copies to all channels
// (in place both ways), the in-place copy and the swaps, mute, the mono average per type, and the
// channel change by sum and by average.
#include <gtest/gtest.h>

#include "audio/formats/qkchannelops.h"
#include "test_support.h"

using namespace qktest;

namespace {

// Takes the type as a plain int so tests can loop over type numbers. The rate is fixed at 48000,
// and tests that need an inconsistent record overwrite nBlockAlign or nChannels afterwards.
WAVEFORMATEX OpsWfx(int type, WORD channels) {
  WAVEFORMATEX w;
  QkAudio_InitWfx(&w, 48000, QKSAMPLETYPE(type), channels);
  return w;
}

template <class T>
std::vector<T> Repeat(std::initializer_list<T> frame, int frames) {
  // The result has frame.size() * frames elements, so a frame of six repeated 3 times gives 18.
  // Callers that want doubles name T, since a list such as {1, 2} would otherwise deduce int.
  std::vector<T> v;
  for (int i = 0; i < frames; ++i) v.insert(v.end(), frame);
  return v;
}

// A buffer of n distinct bytes.
std::vector<uint8_t> Ramp(size_t n, uint8_t start = 1) {
  std::vector<uint8_t> v(n);
  // Values wrap at 256, so the bytes are distinct only for n up to 256. With the default start of
  // 1, no byte is 0 up to n = 255, so a sample that was never written cannot pass for a copied one
  // in a zero-filled buffer.
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(start + i);
  return v;
}

}  // namespace

// Extraction and insertion are checked as a round trip: the mono run taken from channel 2 is
// placed into channel 0 of a fresh buffer, and both steps are compared byte by byte, so byte order
// and number format play no part.
TEST(ChannelOps, ExtractAndInsertEveryContainerSize) {
  // These types have containers of 1, 2, 3, 4 and 8 bytes, in that order.
  for (int type : {16, 64, 65, 66, 33}) {
    SCOPED_TRACE(type);
    const size_t size = Bytes(type);
    constexpr int kChannels = 3, kFrames = 5;
    const std::vector<uint8_t> src = Ramp(kChannels * kFrames * size);
    std::vector<uint8_t> mono(kFrames * size, 0xEE);
    ASSERT_EQ(QkAudio_ExtractChannel(mono.data(), 2, src.data(), QKSAMPLETYPE(type), kChannels, kFrames), S_OK);
    for (int i = 0; i < kFrames; ++i)
      EXPECT_EQ(std::memcmp(&mono[i * size], &src[(i * kChannels + 2) * size], size), 0) << "frame " << i;

    // Back into channel 0 of another buffer; channels 1 and 2 keep their bytes.
    std::vector<uint8_t> dst(src.size(), 0xEE);
    ASSERT_EQ(QkAudio_InsertChannel(dst.data(), QKSAMPLETYPE(type), kChannels, 0, mono.data(), kFrames), S_OK);
    for (int i = 0; i < kFrames; ++i) {
      EXPECT_EQ(std::memcmp(&dst[i * kChannels * size], &mono[i * size], size), 0);
      // Starts after the bytes of channel 0 and runs to the end of the frame: for a 3-byte type, k
      // goes from 3 to 8, which covers channels 1 and 2.
      for (size_t k = size; k < kChannels * size; ++k) ASSERT_EQ(dst[i * kChannels * size + k], 0xEE);
    }

    // The record overload takes the type and channel count of the format.
    const WAVEFORMATEX wfx = OpsWfx(type, kChannels);
    std::vector<uint8_t> again(mono.size(), 0);
    ASSERT_EQ(QkAudio_ExtractChannel(again.data(), DWORD(2), src.data(), &wfx, kFrames), S_OK);
    EXPECT_EQ(again, mono);
  }
}

TEST(ChannelOps, ExtractAndInsertEdges) {
  // The same 12 bytes serve as four packed 24-bit samples, six 16-bit samples or three 4-byte
  // words, depending on the type passed.
  const std::vector<uint8_t> src = Ramp(12);
  std::vector<uint8_t> dst(12, 0);
  // One channel: the whole buffer, whatever the channel index says.
  EXPECT_EQ(QkAudio_ExtractChannel(dst.data(), 5, src.data(), QKSAMPLETYPE_S24, 1, 4), S_OK);
  EXPECT_EQ(dst, src);
  // With one channel, a type that cannot be copied gives E_NOTIMPL, while the two-channel calls
  // further down give E_FAIL for a type without a container. Callers that tell the codes apart
  // depend on this difference.
  EXPECT_EQ(QkAudio_ExtractChannel(dst.data(), 0, src.data(), QKSAMPLETYPE_S16IN32_FE03, 1, 3), E_NOTIMPL);
  EXPECT_EQ(QkAudio_ExtractChannel(dst.data(), 0, src.data(), QKSAMPLETYPE_NONE, 1, 3), E_NOTIMPL);
  // dst already equals src from the first extraction, so without clearing it the next comparison
  // would pass even if the insertion wrote nothing.
  std::fill(dst.begin(), dst.end(), 0);
  EXPECT_EQ(QkAudio_InsertChannel(dst.data(), QKSAMPLETYPE_S16, 1, 3, src.data(), 6), S_OK);
  EXPECT_EQ(dst, src);
  std::fill(dst.begin(), dst.end(), 0);
  EXPECT_EQ(QkAudio_InsertChannel(dst.data(), QKSAMPLETYPE_NONE, 1, 0, src.data(), 6), S_OK);  // nothing to copy
  EXPECT_EQ(dst, std::vector<uint8_t>(12, 0));

  // Types without a container, and channel indices outside the frame.
  EXPECT_EQ(QkAudio_ExtractChannel(dst.data(), 0, src.data(), QKSAMPLETYPE_S24IN32_FE03, 2, 1), E_FAIL);
  EXPECT_EQ(QkAudio_InsertChannel(dst.data(), QKSAMPLETYPE_NONE, 2, 0, src.data(), 1), E_FAIL);
  // Index 2 is the first one outside a stereo frame, and -1 must not pass as a large unsigned
  // value. A negative channel count is refused with the same code.
  EXPECT_EQ(QkAudio_ExtractChannel(dst.data(), 2, src.data(), QKSAMPLETYPE_S16, 2, 1), E_INVALIDARG);
  EXPECT_EQ(QkAudio_ExtractChannel(dst.data(), -1, src.data(), QKSAMPLETYPE_S16, 2, 1), E_INVALIDARG);
  EXPECT_EQ(QkAudio_InsertChannel(dst.data(), QKSAMPLETYPE_S16, 2, 2, src.data(), 1), E_INVALIDARG);
  EXPECT_EQ(QkAudio_InsertChannel(dst.data(), QKSAMPLETYPE_S16, -2, 0, src.data(), 1), E_INVALIDARG);
  // dst was all zero before the refused calls, so this shows that none of them wrote to it.
  EXPECT_EQ(dst, std::vector<uint8_t>(12, 0));
}

// A pair is two neighbouring channels copied out as stereo frames, named by the index of the first
// one.
TEST(ChannelOps, ExtractChannelPair) {
  const WAVEFORMATEX stereo = OpsWfx(17, 2), four = OpsWfx(18, 4);
  const std::vector<uint8_t> src = Ramp(4 * 3 * 3);
  std::vector<uint8_t> dst(2 * 3 * 3, 0);
  ASSERT_EQ(QkAudio_ExtractChannelPair(dst.data(), 1, src.data(), &four, 3), S_OK);
  // A source frame is 4 * 3 = 12 bytes and the pair begins one sample in, at byte 3. Its 6 bytes
  // are channels 1 and 2.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(std::memcmp(&dst[i * 6], &src[i * 12 + 3], 6), 0);
  // A stereo source is copied whole, whatever the first channel says.
  std::vector<uint8_t> whole(12, 0);
  ASSERT_EQ(QkAudio_ExtractChannelPair(whole.data(), 7, src.data(), &stereo, 3), S_OK);
  EXPECT_EQ(0, std::memcmp(whole.data(), src.data(), 12));
  const WAVEFORMATEX s8 = OpsWfx(49, 4);
  EXPECT_EQ(QkAudio_ExtractChannelPair(dst.data(), 0, src.data(), &s8, 3), E_FAIL);
  // Channel 3 exists in a four-channel frame, but the pair would also need channel 4, so the index
  // is out of range here.
  EXPECT_EQ(QkAudio_ExtractChannelPair(dst.data(), 3, src.data(), &four, 3), E_INVALIDARG);
}

// Each destination frame is filled with one sample of the matching source frame. The sample bytes
// are moved, not converted, which is why both formats must have the same type.
TEST(ChannelOps, CopyChannelToAll) {
  const WAVEFORMATEX stereo = OpsWfx(18, 2), six = OpsWfx(18, 6), mono = OpsWfx(18, 1), f32 = OpsWfx(32, 6);
  const std::vector<uint8_t> src = Ramp(2 * 3 * 4);
  std::vector<uint8_t> dst(6 * 3 * 4, 0);
  ASSERT_EQ(QkAudio_CopyChannelToAll(dst.data(), src.data(), &stereo, &six, 1, 4), S_OK);
  for (int i = 0; i < 4; ++i)
    for (int c = 0; c < 6; ++c) EXPECT_EQ(std::memcmp(&dst[(i * 6 + c) * 3], &src[(i * 2 + 1) * 3], 3), 0);
  // A mono destination is the extraction.
  std::vector<uint8_t> one(3 * 4, 0);
  ASSERT_EQ(QkAudio_CopyChannelToAll(one.data(), src.data(), &stereo, &mono, 0, 4), S_OK);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(std::memcmp(&one[i * 3], &src[i * 6], 3), 0);
  // Different sample types: E_NOTIMPL here, E_INVALIDARG from the multi-mono form.
  const WAVEFORMATEX s16 = OpsWfx(17, 2);
  EXPECT_EQ(QkAudio_CopyChannelToAll(dst.data(), src.data(), &s16, &f32, 0, 4), E_NOTIMPL);
  // The argument order differs between the two forms: here each format follows its own buffer,
  // while QkAudio_CopyChannelToAll takes both buffers first and then the source format before the
  // destination format.
  EXPECT_EQ(QkAudio_CopyChannelToMultiMono(dst.data(), &f32, src.data(), &s16, 0, 4), E_INVALIDARG);
  EXPECT_EQ(QkAudio_CopyChannelToAll(dst.data(), src.data(), &stereo, &six, 2, 4), E_INVALIDARG);
}

TEST(ChannelOps, CopyChannelToMultiMonoInPlace) {
  // Stereo to six channels in the same memory: frames go last to first.
  for (int type : {16, 17, 65, 32, 33}) {
    SCOPED_TRACE(type);
    const size_t size = Bytes(type);
    constexpr int kFrames = 7;
    const std::vector<uint8_t> original = Ramp(2 * kFrames * size);
    // The buffer is sized for the wider six-channel layout, and the stereo frames occupy only its
    // first third.
    std::vector<uint8_t> buf(6 * kFrames * size, 0);
    std::copy(original.begin(), original.end(), buf.begin());
    ASSERT_EQ(QkAudio_CopyChannelToMultiMono2(buf.data(), 6, buf.data(), 2, 1, kFrames, QKSAMPLETYPE(type)), S_OK);
    // For 16-bit samples, output frame 0 covers bytes 0 to 11, where source frames 1 and 2 still
    // lie at bytes 4 to 11. Writing forward would destroy them before they were read.
    for (int i = 0; i < kFrames; ++i)
      for (int c = 0; c < 6; ++c)
        ASSERT_EQ(std::memcmp(&buf[(i * 6 + c) * size], &original[(i * 2 + 1) * size], size), 0) << i << " " << c;

    // And back to stereo in the same memory: frames go first to last.
    ASSERT_EQ(QkAudio_CopyChannelToMultiMono2(buf.data(), 2, buf.data(), 6, 4, kFrames, QKSAMPLETYPE(type)), S_OK);
    // After the first pass all six channels hold the original channel 1, so reading channel 4 must
    // bring back that same sample. Each write lands at or before the sample being read, so going
    // forward loses nothing.
    for (int i = 0; i < kFrames; ++i)
      for (int c = 0; c < 2; ++c) ASSERT_EQ(std::memcmp(&buf[(i * 2 + c) * size], &original[(i * 2 + 1) * size], size), 0);
  }
  const WAVEFORMATEX stereo = OpsWfx(17, 2), six = OpsWfx(17, 6);
  std::vector<int16_t> buf(6 * 2, 0);
  buf[0] = 11, buf[1] = 12, buf[2] = 21, buf[3] = 22;
  // Channel 0 is the source, so the samples 11 and 21 are spread, while 12 and 22 disappear under
  // the output.
  ASSERT_EQ(QkAudio_CopyChannelToMultiMono(buf.data(), &six, buf.data(), &stereo, 0, 2), S_OK);
  EXPECT_EQ(buf, (std::vector<int16_t>{11, 11, 11, 11, 11, 11, 21, 21, 21, 21, 21, 21}));
  EXPECT_EQ(QkAudio_CopyChannelToMultiMono2(buf.data(), 6, buf.data(), 2, 0, 2, QKSAMPLETYPE_S24IN32_FE03),
            E_INVALIDARG);
}

TEST(ChannelOps, CopyChannelToChannelAndSwaps) {
  // Three 16-bit channels in frames of 7 bytes: the stride is 6.
  WAVEFORMATEX three = OpsWfx(17, 3);
  // Three 16-bit samples need 6 bytes, so the seventh byte belongs to no sample. A stride of 7
  // would put the second frame in the middle of a sample.
  three.nBlockAlign = 7;
  std::vector<int16_t> buf = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // The source channel comes first, then the destination: channel 2 goes to channel 0, so 1, 4 and
  // 7 become 3, 6 and 9. The tenth element lies after the last frame and must stay 10.
  ASSERT_EQ(QkAudio_CopyChannelToChannel(buf.data(), &three, 2, 0, 3), S_OK);
  EXPECT_EQ(buf, (std::vector<int16_t>{3, 2, 3, 6, 5, 6, 9, 8, 9, 10}));
  const WAVEFORMATEX mono = OpsWfx(17, 1), s24in32 = OpsWfx(48, 2), six = OpsWfx(33, 6);
  // A mono record succeeds before the indices are looked at, so even destination 5 is accepted.
  EXPECT_EQ(QkAudio_CopyChannelToChannel(buf.data(), &mono, 0, 5, 3), S_OK);
  EXPECT_EQ(QkAudio_CopyChannelToChannel(buf.data(), &s24in32, 0, 1, 3), E_FAIL);
  EXPECT_EQ(QkAudio_CopyChannelToChannel(buf.data(), &three, 0, 3, 3), E_INVALIDARG);

  // Only the first two channels of a six-channel frame change places.
  std::vector<double> d = Repeat<double>({1, 2, 3, 4, 5, 6}, 3);
  ASSERT_EQ(QkAudio_SwapStereoChannels(d.data(), &six, 3), S_OK);
  EXPECT_EQ(d, Repeat<double>({2, 1, 3, 4, 5, 6}, 3));
  EXPECT_EQ(QkAudio_SwapStereoChannels(d.data(), &s24in32, 3), E_FAIL);
  EXPECT_EQ(QkAudio_SwapStereoChannels(d.data(), &mono, 3), S_OK);

  // d is still swapped from the call above, so swapping while copying restores 1, 2. The -1 fill
  // shows that channels 2 to 5 are neither copied nor cleared in the destination.
  std::vector<double> out(d.size(), -1.0);
  ASSERT_EQ(QkAudio_CopySwapStereoChannels(out.data(), d.data(), &six, 3), S_OK);
  EXPECT_EQ(out, Repeat<double>({1, 2, -1, -1, -1, -1}, 3));
  std::vector<uint8_t> u = {0x10, 0x20, 0x30, 0x40};
  const WAVEFORMATEX u8 = OpsWfx(16, 2);
  // In place, both samples of a frame have to be read before either is written, otherwise 0x10,
  // 0x20 would become 0x20, 0x20.
  ASSERT_EQ(QkAudio_CopySwapStereoChannels(u.data(), u.data(), &u8, 2), S_OK);  // in place
  EXPECT_EQ(u, (std::vector<uint8_t>{0x20, 0x10, 0x40, 0x30}));
  // A mono format leaves dst unwritten.
  std::fill(out.begin(), out.end(), -1.0);
  const WAVEFORMATEX monoF64 = OpsWfx(33, 1);
  EXPECT_EQ(QkAudio_CopySwapStereoChannels(out.data(), d.data(), &monoF64, 3), S_OK);
  EXPECT_EQ(out, std::vector<double>(out.size(), -1.0));
}

// Silence is the byte 0x80 for unsigned 8-bit and zero for the other accepted types. Every byte of
// a muted sample is the same, so the test can compare single bytes whatever the sample size.
TEST(ChannelOps, MuteChannel) {
  struct Case {
    int type;
    HRESULT result;
    int fill;
  } cases[] = {{16, S_OK, 0x80}, {49, S_OK, 0},   {17, S_OK, 0},   {65, S_OK, 0},       {48, S_OK, 0},
               {66, S_OK, 0},    {33, S_OK, 0},   {128, E_FAIL, 0}, {129, E_FAIL, 0},  {0, E_FAIL, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The refused types get 4 bytes per sample only so that there is a buffer to check for stray
    // writes.
    const size_t size = c.type >= 128 || c.type == 0 ? 4 : Bytes(c.type);
    std::vector<uint8_t> buf(3 * 4 * size, 0x33);
    EXPECT_EQ(QkAudio_MuteChannel(buf.data(), QKSAMPLETYPE(c.type), 3, 1, 4), c.result);
    for (size_t k = 0; k < buf.size(); ++k) {
      // k / size is the sample number and its remainder by 3 the channel. With 3-byte samples,
      // byte 13 is in sample 4, which is channel 1 of frame 1 and so is muted.
      const bool muted = c.result == S_OK && (k / size) % 3 == 1;
      ASSERT_EQ(buf[k], muted ? c.fill : 0x33) << "byte " << k;
    }
  }
  // The record and descriptor overloads.
  const WAVEFORMATEX u8 = OpsWfx(16, 2);
  std::vector<uint8_t> buf(6, 0x33);
  ASSERT_EQ(QkAudio_MuteChannel(buf.data(), &u8, DWORD(0), DWORD(3)), S_OK);
  EXPECT_EQ(buf, (std::vector<uint8_t>{0x80, 0x33, 0x80, 0x33, 0x80, 0x33}));
  _qkwaveformat q;
  q.Init(48000, QKSAMPLETYPE_S8, 2, 0, 32);
  // Channel 0 keeps the 0x80 of the previous call, while channel 1 becomes 0, the silence of
  // signed 8-bit.
  ASSERT_EQ(QkAudio_MuteChannel(buf.data(), &q, LONG(1), LONG(3)), S_OK);
  EXPECT_EQ(buf, (std::vector<uint8_t>{0x80, 0, 0x80, 0, 0x80, 0}));
  EXPECT_EQ(QkAudio_MuteChannel(buf.data(), &u8, DWORD(2), DWORD(3)), E_INVALIDARG);
}

// The mean of each frame is written to all its channels, so the channel count stays the same. How
// a fraction is rounded depends on the type, and the cases below fix this for each one.
TEST(ChannelOps, MonoChannelAveragePerType) {
  {
    const WAVEFORMATEX f = OpsWfx(17, 2);
    // The 16-bit mean is cut toward zero: 3 and -4 give -0.5 and so 0, and the last frame gives
    // -32767.5 and so -32767. The pair of 32767 sums to 65534, which needs an accumulator wider
    // than 16 bits.
    std::vector<int16_t> s = {3, -4, 32767, 32767, -32768, -32767};
    ASSERT_EQ(QkAudio_MonoChannel(s.data(), s.data(), &f, 3), S_OK);  // in place
    EXPECT_EQ(s, (std::vector<int16_t>{0, 0, 32767, 32767, -32767, -32767}));
  }
  {
    const WAVEFORMATEX f = OpsWfx(19, 2);
    // Both frames sum beyond 32 bits, and the means must still come back exactly at the two ends
    // of the range.
    std::vector<int32_t> s = {0x7FFFFFFF, 0x7FFFFFFF, -2147483647 - 1, -2147483647 - 1}, d(4);
    ASSERT_EQ(QkAudio_MonoChannel(d.data(), s.data(), &f, 2), S_OK);
    EXPECT_EQ(d, (std::vector<int32_t>{0x7FFFFFFF, 0x7FFFFFFF, -2147483647 - 1, -2147483647 - 1}));
  }
  {
    const WAVEFORMATEX f = OpsWfx(16, 3);
    // The first frame sums to 256, and 256 / 3 is 85.33, giving 0x55. The second sums to 386, and
    // 128.67 becomes 0x80, not 0x81.
    std::vector<uint8_t> s = {0x00, 0xFF, 0x01, 0x80, 0x81, 0x81}, d(6);
    ASSERT_EQ(QkAudio_MonoChannel(d.data(), s.data(), &f, 2), S_OK);
    EXPECT_EQ(d, (std::vector<uint8_t>{0x55, 0x55, 0x55, 0x80, 0x80, 0x80}));  // raw bytes, remainder dropped
  }
  {
    const WAVEFORMATEX f = OpsWfx(18, 2);
    std::vector<uint8_t> s(12), d(12);
    const int64_t v[] = {1, 2, 1, 0};  // means 1.5 and 0.5 round to 2 and 0
    for (int i = 0; i < 4; ++i) EncodeInt(18, &s[i * 3], v[i]);
    ASSERT_EQ(QkAudio_MonoChannel(d.data(), s.data(), &f, 2), S_OK);
    // Offsets 0 and 3 are the two channels of the first frame, offset 6 is the start of the
    // second. Unlike the 16-bit case above, a half goes to the even neighbour.
    EXPECT_EQ(DecodeInt(18, &d[0]), 2);
    EXPECT_EQ(DecodeInt(18, &d[3]), 2);
    EXPECT_EQ(DecodeInt(18, &d[6]), 0);
  }
  {
    const WAVEFORMATEX f = OpsWfx(32, 3);
    std::vector<float> s = {0.5f, 1.5f, 1.0f}, d(3);
    ASSERT_EQ(QkAudio_MonoChannel(d.data(), s.data(), &f, 1), S_OK);
    EXPECT_EQ(d, (std::vector<float>{1.0f, 1.0f, 1.0f}));
  }
  // A mono buffer is copied unchanged; other types fail.
  const WAVEFORMATEX mono = OpsWfx(48, 1), be = OpsWfx(64, 2);
  // 0x01000000 is above the 24-bit range, so its survival shows that the mono path does not clamp
  // the word.
  std::vector<int32_t> s = {0x01000000, -5}, d(2);
  ASSERT_EQ(QkAudio_MonoChannel(d.data(), s.data(), &mono, 2), S_OK);
  EXPECT_EQ(d, s);
  EXPECT_EQ(QkAudio_MonoChannel(d.data(), s.data(), &be, 1), E_FAIL);
}

// Reduces a frame to one channel, either by a sum limited to the range of integer types or by an
// average.
TEST(ChannelOps, ChannelChangeDown) {
  struct Case {
    const char* what;
    int type;
    bool average;
    // A double holds every 32-bit integer exactly, so one field serves all types. Unsigned 8-bit
    // values are given relative to the midpoint, with -128 and 127 as the extremes.
    std::vector<double> frame;  // the source frame (integer values or floats)
    // Two samples of 20000 sum to 40000, which is limited to 32767, but their average is 20000.
    // The average must therefore come from the unlimited sum, since halving 32767 would give about
    // 16383.
    double expect;
  } cases[] = {
      {"16-bit sum clamps", 17, false, {20000, 20000}, 32767},
      {"16-bit average", 17, true, {20000, 20000}, 20000},
      {"16-bit average rounds half to even", 17, true, {3, -4}, 0},
      {"16-bit average of 3 and 4", 17, true, {3, 4}, 4},
      {"float sum is not clamped", 32, false, {0.75, 0.75}, 1.5},
      {"double average", 33, true, {0.25, 0.5, 1.5}, 0.75},
      {"packed 24-bit sum", 18, false, {-8388608, -1}, -8388608},
      {"big-endian 16-bit sum", 64, false, {16384, 16384}, 32767},
      {"big-endian 24-bit average", 65, true, {100, -50}, 25},
      {"big-endian 32-bit sum", 66, false, {-2147483647.0 - 1, 1}, -2147483647},
      {"32-bit average", 19, true, {2147483647, 2147483647, 2147483647}, 2147483647},
      {"signed 8-bit sum", 49, false, {-100, -100}, -128},
      {"unsigned 8-bit sum", 16, false, {1, 0}, 1},
      {"unsigned 8-bit average in 16-bit steps", 16, true, {1, 0}, 0},
      {"unsigned 8-bit average rounds", 16, true, {1, 1, 2}, 1},
      {"unsigned 8-bit average on a half rounds to even", 16, true, {1, 2}, 2},
      {"unsigned 8-bit average of the extremes", 16, true, {-128, 127}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const WORD channels = WORD(c.frame.size());
    const WAVEFORMATEX f = OpsWfx(c.type, channels);
    const size_t size = Bytes(c.type);
    // Two source frames give two mono samples, and the extra byte at the end of dst is a guard
    // against writing too far.
    std::vector<uint8_t> src(size * channels * 2), dst(size * 2 + 1, 0x33);
    // Both frames hold the same values, so a wrong source stride shows up as a wrong second
    // result.
    for (int i = 0; i < 2; ++i)
      for (size_t k = 0; k < channels; ++k) {
        uint8_t* p = &src[(i * channels + k) * size];
        IsFloat(c.type) ? EncodeFloat(c.type, p, c.frame[k]) : EncodeInt(c.type, p, int64_t(c.frame[k]));
      }
    const HRESULT hr = c.average ? QkAudio_ChannelChangeAvg(dst.data(), 1, src.data(), &f, 2)
                                 : QkAudio_ChannelChange(dst.data(), 1, src.data(), &f, 2);
    ASSERT_EQ(hr, S_OK);
    for (int i = 0; i < 2; ++i) {
      const uint8_t* p = &dst[i * size];
      if (IsFloat(c.type))
        EXPECT_EQ(DecodeFloat(c.type, p), c.expect);
      else
        EXPECT_EQ(DecodeInt(c.type, p), int64_t(c.expect));
    }
    EXPECT_EQ(dst.back(), 0x33);
  }
}

// Beyond the reduction to one channel, the accepted shapes are mono to several channels and equal
// counts.
TEST(ChannelOps, ChannelChangeOtherCounts) {
  const WAVEFORMATEX stereo = OpsWfx(17, 2), mono = OpsWfx(17, 1), mono48 = OpsWfx(48, 1), stereo48 = OpsWfx(48, 2);
  std::vector<int16_t> buf(6 * 3, 0);
  // The samples 7, -8 and 9 lie inside the first output frame, so the expansion has to begin with
  // the last frame to keep them readable.
  buf[0] = 7, buf[1] = -8, buf[2] = 9;
  // Mono to six channels in place copies every sample six times.
  ASSERT_EQ(QkAudio_ChannelChange(buf.data(), 6, buf.data(), &mono, 3), S_OK);
  EXPECT_EQ(buf, (std::vector<int16_t>{7, 7, 7, 7, 7, 7, -8, -8, -8, -8, -8, -8, 9, 9, 9, 9, 9, 9}));
  // The first word is above the 24-bit range and must be repeated as it is. The averaging form
  // behaves like the summing one when the source is mono.
  std::vector<int32_t> w = {0x01000000, 5, 0, 0, 0, 0};
  ASSERT_EQ(QkAudio_ChannelChangeAvg(w.data(), 3, w.data(), &mono48, 2), S_OK);
  EXPECT_EQ(w, (std::vector<int32_t>{0x01000000, 0x01000000, 0x01000000, 5, 5, 5}));

  // Equal counts copy; other shapes fail and write nothing.
  std::vector<int16_t> copy(4, 0);
  const int16_t src[] = {1, 2, 3, 4};
  ASSERT_EQ(QkAudio_ChannelChange(copy.data(), 2, src, &stereo, 2), S_OK);
  EXPECT_EQ(copy, (std::vector<int16_t>{1, 2, 3, 4}));
  std::vector<int16_t> untouched(12, 0x3333);
  EXPECT_EQ(QkAudio_ChannelChange(untouched.data(), 3, src, &stereo, 2), E_FAIL);
  EXPECT_EQ(QkAudio_ChannelChangeAvg(untouched.data(), 0, src, &stereo, 2), E_FAIL);
  EXPECT_EQ(QkAudio_ChannelChange(untouched.data(), 1, src, &stereo48, 1), E_FAIL);
  const WAVEFORMATEX six = OpsWfx(17, 6);
  // src holds four samples, fewer than one six-channel frame, so the call has to be refused before
  // it reads any.
  EXPECT_EQ(QkAudio_ChannelChange(untouched.data(), 2, src, &six, 1), E_FAIL);
  EXPECT_EQ(untouched, std::vector<int16_t>(12, 0x3333));
}

// Records whose frames cannot hold their samples are refused before anything is written.
TEST(ChannelOps, RecordsTooSmallForTheirSamples) {
  // Two doubles need 16 bytes per frame, but the record will claim 8.
  WAVEFORMATEX shortFrames = OpsWfx(33, 2);
  shortFrames.nBlockAlign = 8;
  WAVEFORMATEX noChannels = OpsWfx(17, 2);
  noChannels.nChannels = 0;
  // 64 bytes are enough for four real frames of two doubles, and the fill makes any write to buf
  // visible in the last check.
  std::vector<uint8_t> buf(64, 0x33), other(64, 0x33);
  for (const WAVEFORMATEX* f : {&shortFrames, &noChannels}) {
    EXPECT_EQ(QkAudio_SwapStereoChannels(buf.data(), f, 4), E_FAIL);
    EXPECT_EQ(QkAudio_CopyChannelToChannel(buf.data(), f, 0, 1, 4), E_FAIL);
    EXPECT_EQ(QkAudio_MonoChannel(buf.data(), other.data(), f, 4), E_FAIL);
    EXPECT_EQ(QkAudio_ExtractChannel(buf.data(), DWORD(1), other.data(), f, 4), E_FAIL);
    EXPECT_EQ(QkAudio_MuteChannel(buf.data(), f, DWORD(1), DWORD(4)), E_FAIL);
    EXPECT_EQ(QkAudio_ChannelChange(buf.data(), 1, other.data(), f, 4), E_FAIL);
    EXPECT_EQ(QkAudio_ExtractChannelPair(buf.data(), 0, other.data(), f, 4), E_FAIL);
  }
  // The same for the paths that hand the frames to the conversion: a mono average and a change to
  // the same channel count.
  WAVEFORMATEX shortMono = OpsWfx(33, 1);
  // A mono double needs 8 bytes. Mono input and equal counts are otherwise plain copies, so these
  // paths need the size check as well.
  shortMono.nBlockAlign = 4;
  EXPECT_EQ(QkAudio_MonoChannel(buf.data(), other.data(), &shortMono, 4), E_FAIL);
  EXPECT_EQ(QkAudio_ChannelChange(buf.data(), 2, other.data(), &shortFrames, 4), E_FAIL);
  EXPECT_EQ(QkAudio_ChannelChangeAvg(buf.data(), 1, other.data(), &shortMono, 4), E_FAIL);
  EXPECT_EQ(buf, std::vector<uint8_t>(64, 0x33));
}
