// Mix kernels over whole buffers and single channels: every pair against the rules written out in
// mix_support.h, at every processor level, through the kernels and through the front ends; the
// listed cases of both families; bad arguments.
#include <gtest/gtest.h>

#include <vector>

#include "mix_support.h"

using namespace qktest;

namespace {

// A destination and a source sample type, as QKSAMPLETYPE numbers; the parameter of both
// parameterised suites below.
struct MixPair {
  int dt, st;
};
// GoogleTest finds this by argument-dependent lookup and prints a failing parameter as "17<-32"
// instead of raw bytes.
void PrintTo(const MixPair& p, std::ostream* os) { *os << p.dt << "<-" << p.st; }
// Test names may hold only letters, digits and underscores and must be unique within a suite,
// hence "D17_S32" rather than the arrow form.
std::string MixPairName(const ::testing::TestParamInfo<MixPair>& info) {
  return "D" + std::to_string(info.param.dt) + "_S" + std::to_string(info.param.st);
}
// The full product of the eight mix types, 64 ordered pairs, including those with equal types,
// which the in-place checks need.
std::vector<MixPair> AllMixPairs() {
  std::vector<MixPair> v;
  for (int d : kMixTypes)
    for (int s : kMixTypes) v.push_back({d, s});
  return v;
}

// The level matters only while the kernel is looked up. It goes back to kFull before the return,
// so the caller can run a lower level's kernel without having to restore anything itself.
QkAudioMixFn MixKernelAt(int level, int dt, int st) {
  SetLevel(level);
  const QkAudioMixFn fn = QkAudio_GetMixFunction2(QKSAMPLETYPE(dt), QKSAMPLETYPE(st));
  SetLevel(kFull);
  return fn;
}

constexpr uint8_t kMixCanary = 0x5A;

// Checks the half-open range [a, b); an empty range passes.
bool AllCanary(const uint8_t* a, const uint8_t* b) {
  return std::all_of(a, b, [](uint8_t x) { return x == kMixCanary; });
}

// The first differing sample, as text, or empty.
std::string FirstDifference(int t, const uint8_t* got, const uint8_t* want, size_t count) {
  // Compares bytes, not values: 0.0 and -0.0 count as different, and equal NaN patterns as equal.
  // The reference rules therefore have to round exactly as the kernels do, with no tolerance.
  for (size_t i = 0; i < count; ++i) {
    if (std::memcmp(got + i * Bytes(t), want + i * Bytes(t), Bytes(t)) != 0)
      return "sample " + std::to_string(i) + ": " + Hex(got + i * Bytes(t), Bytes(t)) + ", expected " +
             Hex(want + i * Bytes(t), Bytes(t));
  }
  return {};
}

// TearDown also runs after a failed ASSERT has left the test body early, so the next test starts
// at kFull whatever happened.
class MixPairs : public ::testing::TestWithParam<MixPair> {
 protected:
  void TearDown() override { SetLevel(kFull); }
};
class MixChannelPairs : public ::testing::TestWithParam<MixPair> {};

}  // namespace

// Random buffers of 1, 2, 3 and 6 channels, odd and even counts, misaligned buffers, the stereo
// gains {0.5, 2.0} and random gains; the same buffer as source and destination; every level.
TEST_P(MixPairs, MatchKernelRules) {
  const auto [dt, st] = GetParam();
  const int db = Bytes(dt), sb = Bytes(st);
  // Seeding from the pair makes its data independent of which other tests run or in what order. As
  // 131 exceeds the largest type number, no two pairs share a seed.
  std::mt19937_64 rng(uint64_t(dt) * 131 + uint64_t(st));
  constexpr size_t kMax = 700, kPad = 32;
  // dst starts its samples 16 to 31 bytes in, which leaves at least 16 canary bytes in front and
  // 33 behind. src and same are shifted by at most 15 bytes, well within their 32 spare ones.
  std::vector<uint8_t> src(kMax * sb + kPad), dst(kMax * db + 2 * kPad), want(kMax * db), same(kMax * db + kPad);
  QkAudioMixFn lower = nullptr;
  for (int level : {kPlain, kSse2, kFull}) {
    const QkAudioMixFn fn = MixKernelAt(level, dt, st);
    ASSERT_NE(fn, nullptr);
    // When a level yields the same kernel as the one tested just before it, a second run would
    // prove nothing new.
    if (fn == lower) continue;
    lower = fn;
    for (int round = 0; round < 40; ++round) {
      const unsigned channels = std::array<unsigned, 4>{1, 2, 3, 6}[round % 4];
      // The first four rounds use 515 samples, one round for each channel count. The count is in
      // samples, not frames, so with 2, 3 and 6 channels the last frame is incomplete. Later
      // rounds draw 0 to 699 samples, so an empty call can occur too.
      const size_t count = round < 4 ? 2 * 257 + 1 : size_t(rng() % kMax);
      double gains[6];
      // Rounds 0 to 7 alternate 0.5 and 2.0, so a kernel that starts on the wrong channel or loses
      // step shows up; later rounds draw a gain for each channel.
      for (unsigned c = 0; c < channels; ++c) gains[c] = round < 8 ? (c % 2 ? 2.0 : 0.5) : RandomGain(rng);
      // The shift is in bytes, not samples, so the pointer may be misaligned even for its own
      // sample type.
      uint8_t* s = src.data() + rng() % 16;
      RandomSamples(st, s, count, rng);
      std::fill(dst.begin(), dst.end(), kMixCanary);
      uint8_t* d = dst.data() + kPad / 2 + rng() % 16;
      RandomSamples(dt, d, count, rng);
      // Mixing adds to what the destination holds, so the reference must start from a copy taken
      // before the kernel runs.
      std::memcpy(want.data(), d, count * db);
      RefMix(dt, st, want.data(), s, count, channels, gains);
      fn(d, s, LONG(count), channels, gains);
      ASSERT_EQ(FirstDifference(dt, d, want.data(), count), "")
          << LevelName(level) << ", " << channels << " channels, " << count << " samples, gain " << gains[0];
      // Looks at the bytes on both sides of the samples, which catches a vector step that stores
      // past an odd tail as well as a write in front of the start.
      ASSERT_TRUE(AllCanary(dst.data(), d) && AllCanary(d + count * db, dst.data() + dst.size()));

      // The reference gets want as both arguments, because RefMix recognises the in-place case by
      // comparing pointers: most types are then left unchanged, while 18 and 19 are mixed with
      // themselves.
      if (dt == st) {  // one buffer as both
        uint8_t* p = same.data() + rng() % 16;
        std::memcpy(p, s, count * sb);
        std::memcpy(want.data(), s, count * sb);
        RefMix(dt, st, want.data(), want.data(), count, channels, gains);
        fn(p, p, LONG(count), channels, gains);
        ASSERT_EQ(FirstDifference(dt, p, want.data(), count), "") << LevelName(level) << ", in place";
      }
    }
  }

  // The front end: stereo, an odd number of frames, gains {0.5, 2.0}.
  const WAVEFORMATEX df = MixFormat(dt, 2), sf = MixFormat(st, 2);
  const double gains[2] = {0.5, 2.0};
  // 301 frames of stereo are 602 samples, which fits the buffers sized for kMax. The front end
  // takes frames, whereas the kernel above took samples.
  constexpr DWORD kFrames = 301;
  RandomSamples(st, src.data(), kFrames * 2, rng);
  RandomSamples(dt, dst.data(), kFrames * 2, rng);
  std::memcpy(want.data(), dst.data(), kFrames * 2 * db);
  RefMix(dt, st, want.data(), src.data(), kFrames * 2, 2, gains);
  ASSERT_EQ(QkAudio_Mix(&df, dst.data(), &sf, src.data(), kFrames, gains), S_OK);
  EXPECT_EQ(FirstDifference(dt, dst.data(), want.data(), kFrames * 2), "");
}

// Gives names such as All/MixPairs.MatchKernelRules/D17_S32, which a test filter can pick out
// singly.
INSTANTIATE_TEST_SUITE_P(All, MixPairs, ::testing::ValuesIn(AllMixPairs()), MixPairName);

// The channel map front end with stereo buffers and the maps {1, -1}, {0, 0} and {2, -1}, at gains
// {0.5, 2.0} and unity; the kernel on strided buffers; a channel mixed onto itself.
TEST_P(MixChannelPairs, MatchChannelRules) {
  const auto [dt, st] = GetParam();
  const int db = Bytes(dt), sb = Bytes(st);
  std::mt19937_64 rng(uint64_t(dt) * 137 + uint64_t(st));
  const WAVEFORMATEX df = MixFormat(dt, 2), sf = MixFormat(st, 2);
  constexpr LONG kFrames = 257;
  // Six samples per frame cover both uses: stereo with 257 frames, and further down at most 199
  // frames of 5 source and 3 destination channels.
  std::vector<uint8_t> src(kFrames * 6 * sb), dst(kFrames * 6 * db), want(kFrames * 6 * db);
  // Indexed by source channel, with the destination channel as value. -1 leaves the channel out,
  // {0, 0} sends both to one place, and 2 lies just past a stereo destination.
  const LONG maps[3][2] = {{1, -1}, {0, 0}, {2, -1}};
  // Unity gets its own set because integer widening follows a separate rule at a gain of exactly
  // 1.0, adding shifted integers with no trip through the normalised value.
  const double gainSets[2][2] = {{0.5, 2.0}, {1.0, 1.0}};
  for (const auto& map : maps) {
    for (const auto& gains : gainSets) {
      RandomSamples(st, src.data(), kFrames * 2, rng);
      RandomSamples(dt, dst.data(), kFrames * 2, rng);
      std::memcpy(want.data(), dst.data(), kFrames * 2 * db);
      // Source channels form the outer loop because the order counts when two of them reach the
      // same destination: each addition saturates or rounds before the next one begins.
      for (int c = 0; c < 2; ++c) {
        if (map[c] < 0 || map[c] >= 2) continue;
        for (LONG k = 0; k < kFrames; ++k)
          RefMixChannelSample(dt, st, want.data() + (k * 2 + map[c]) * db, src.data() + (k * 2 + c) * sb, gains[c]);
      }
      ASSERT_EQ(QkAudio_MixChannels(&df, dst.data(), &sf, src.data(), kFrames, map, gains), S_OK);
      ASSERT_EQ(FirstDifference(dt, dst.data(), want.data(), kFrames * 2), "")
          << "map {" << map[0] << ", " << map[1] << "}, gains {" << gains[0] << ", " << gains[1] << "}";
    }
  }

  // The kernel on a 3-channel destination and a 5-channel source, every other sample untouched.
  const QkAudioMixChannelsFn fn = QkAudio_GetMixChannelsFunction2(QKSAMPLETYPE(dt), QKSAMPLETYPE(st));
  ASSERT_NE(fn, nullptr);
  for (int round = 0; round < 12; ++round) {
    const LONG frames = LONG(rng() % 200);
    // Random channel positions within strides of 3 and 5. Since want copies the whole 3-channel
    // buffer, the comparison below also proves that the two neighbouring channels stay untouched.
    const DWORD dc = DWORD(rng() % 3), sc = DWORD(rng() % 5);
    const double gain = RandomGain(rng);
    RandomSamples(st, src.data(), size_t(frames) * 5, rng);
    RandomSamples(dt, dst.data(), size_t(frames) * 3, rng);
    std::memcpy(want.data(), dst.data(), size_t(frames) * 3 * db);
    for (LONG k = 0; k < frames; ++k)
      RefMixChannelSample(dt, st, want.data() + (k * 3 + dc) * db, src.data() + (k * 5 + sc) * sb, gain);
    // The arguments are destination, its channel count and channel, then the same for the source,
    // then frames and a single gain by value.
    fn(dst.data(), 3, dc, src.data(), 5, sc, frames, gain);
    ASSERT_EQ(FirstDifference(dt, dst.data(), want.data(), size_t(frames) * 3), "") << "gain " << gain;
  }

  // Channel 1 of a stereo buffer onto itself.
  if (dt == st) {
    RandomSamples(dt, dst.data(), kFrames * 2, rng);
    std::memcpy(want.data(), dst.data(), kFrames * 2 * db);
    // For the types that skip, want simply keeps the original samples. The others, 17, 18 and 19,
    // add half of themselves. Type 17 behaves differently in the whole-buffer kernel, which leaves
    // a 16-bit buffer mixed onto itself alone.
    if (!ChannelSkipsSame(dt, st)) {
      for (LONG k = 0; k < kFrames; ++k) {
        uint8_t* p = want.data() + (k * 2 + 1) * db;
        RefMixChannelSample(dt, st, p, p, 0.5);
      }
    }
    fn(dst.data(), 2, 1, dst.data(), 2, 1, kFrames, 0.5);
    EXPECT_EQ(FirstDifference(dt, dst.data(), want.data(), kFrames * 2), "") << "in place";
  }
}

INSTANTIATE_TEST_SUITE_P(All, MixChannelPairs, ::testing::ValuesIn(AllMixPairs()), MixPairName);

// A null map must take the whole-buffer rules, not the single-channel ones. The two can differ in
// the last bit: for 16-bit into single floats the channel rule rounds the product to single before
// adding, the whole-buffer rule only the sum. The gain 0.1, inexact in binary, helps to expose
// that.
TEST(MixChannels, WithoutMapEqualsMix) {
  std::mt19937_64 rng(5);
  for (auto [dt, st] : AllMixPairs()) {
    const WAVEFORMATEX df = MixFormat(dt, 3), sf = MixFormat(st, 3);
    constexpr LONG kFrames = 33;
    std::vector<uint8_t> src(kFrames * 3 * Bytes(st)), a(kFrames * 3 * Bytes(dt));
    RandomSamples(st, src.data(), kFrames * 3, rng);
    RandomSamples(dt, a.data(), kFrames * 3, rng);
    // Copied before either call, so that both mixes start from the same destination.
    std::vector<uint8_t> b = a;
    const double gains[3] = {0.5, 2.0, 0.1};
    ASSERT_EQ(QkAudio_MixChannels(&df, a.data(), &sf, src.data(), kFrames, nullptr, gains), S_OK);
    ASSERT_EQ(QkAudio_Mix(&df, b.data(), &sf, src.data(), kFrames, gains), S_OK);
    EXPECT_EQ(a, b) << dt << "<-" << st;
  }
}

// ---- listed cases ---------------------------------------------------------------------------------

namespace {

// One destination sample and one source sample (integer values or float values), a gain, and the
// expected destination value.
struct SampleCase {
  const char* what;
  int dt, st;
  // Integer samples are given as signed values around silence, so an unsigned 8-bit byte of 250 is
  // written as 122. Float samples are given as they are.
  double dst, src, gain, want;
};

// The cast to int64_t drops fractions, so table entries for integer types must be whole numbers.
void Put(int t, uint8_t* p, double v) {
  if (IsFloat(t))
    EncodeFloat(t, p, v);
  else
    EncodeInt(t, p, int64_t(v));
}
// A double holds any integer of up to 32 bits exactly, which lets the callers compare with
// EXPECT_EQ.
double Get(int t, const uint8_t* p) { return IsFloat(t) ? DecodeFloat(t, p) : double(DecodeInt(t, p)); }

}  // namespace

TEST(MixCases, SingleSamples) {
  // Two rows separate the two clipping rules. Into 16 bits, 2.0 becomes 65536, is clipped to 32767
  // and only then added: -20000 + 32767 = 12767, where clipping just the sum would give 32767.
  // Into 32 bits the sum is formed first: -0.5 + 2.0 = 1.5, clipped to 2147483647. The rounding
  // rows scale 128 and 384 by 128/32768 to 0.5 and 1.5, which go to the even neighbours 0 and 2.
  const SampleCase cases[] = {
      {"16-bit saturates up", 17, 17, 30000, 10000, 1.0, 32767},
      {"16-bit saturates down", 17, 17, -30000, -10000, 1.0, -32768},
      {"unsigned 8-bit saturates up", 16, 49, 122, 10, 1.0, 127},  // byte 250 + 10 = 255
      {"unsigned 8-bit saturates down", 16, 49, -123, -10, 1.0, -128},  // byte 5 - 10 = 0
      {"contribution clipped first", 17, 32, -20000, 2.0, 1.0, 12767},
      {"32-bit sum clipped", 19, 32, -1073741824, 2.0, 1.0, 2147483647},
      {"half rounds to even", 49, 17, 0, 128, 1.0, 0},
      {"one and a half rounds to even", 49, 17, 0, 384, 1.0, 2},
      {"packed 24-bit stays at full scale", 18, 17, 8388607, 1, 1.0, 8388607},
      {"float sum not clipped", 32, 32, 0.9f, 0.5f, 1.0, double(0.9f + 0.5f)},
      {"24-in-32 source word read whole", 32, 48, 0, 0x01000000, 1.0, 2.0},
      {"unsigned 8-bit silence adds nothing", 17, 16, 1234, 0, 0.75, 1234},
      {"unsigned 8-bit zero byte is -1", 33, 16, 0, -128, 0.75, -0.75},
      {"unsigned 8-bit 0xFF is 127/128", 33, 16, 0, 127, 0.75, 127.0 / 128 * 0.75},
      {"unsigned 8-bit 0xFF into 16-bit", 17, 16, 0, 127, 1.0, 127 * 256},
  };
  for (const SampleCase& c : cases) {
    // Eight bytes hold the widest sample type, a double.
    uint8_t d[8] = {}, s[8] = {};
    Put(c.dt, d, c.dst);
    Put(c.st, s, c.src);
    ASSERT_NE(QkAudio_GetMixFunction2(QKSAMPLETYPE(c.dt), QKSAMPLETYPE(c.st)), nullptr);
    // With one sample and one channel, the address of the gain serves as a gain array of length
    // one.
    QkAudio_GetMixFunction2(QKSAMPLETYPE(c.dt), QKSAMPLETYPE(c.st))(d, s, 1, 1, &c.gain);
    EXPECT_EQ(Get(c.dt, d), c.want) << c.what;
  }
  // The packed 24-bit result is written byte by byte from the clipped sum.
  uint8_t d[3] = {0xFF, 0xFF, 0x7F}, s[2] = {0xFF, 0x7F};
  const double one = 1.0;
  // 0x7FFF widens to 32767 * 256 = 8388352; added to 8388607 it passes full scale and is clipped
  // back to 8388607, stored low byte first.
  QkAudio_GetMixFunction2(QKSAMPLETYPE_S24, QKSAMPLETYPE_S16)(d, s, 1, 1, &one);
  EXPECT_EQ(Hex(d, 3), "ffff7f");
}

// Five samples of two channels end in half a frame: 1 + 2 * 1.0 = 3, 1 + 4 * 0.5 = 3, and so on up
// to 1 + 10 * 1.0 = 11. The source continues with 100s, so a kernel that rounds the count up to a
// full vector would change the trailing 9s.
TEST(MixCases, FloatStereoFiveSamples) {
  alignas(16) const float s[8] = {2, 4, 6, 8, 10, 100, 100, 100};
  const double gains[2] = {1.0, 0.5};
  const float want[8] = {3, 3, 7, 5, 11, 9, 9, 9};
  for (int level : {kPlain, kSse2, kFull}) {
    // Rebuilt for each level, because the kernel accumulates into it.
    alignas(16) float d[8] = {1, 1, 1, 1, 1, 9, 9, 9};
    MixKernelAt(level, 32, 32)(d, s, 5, 2, gains);
    EXPECT_TRUE(std::equal(d, d + 8, want)) << LevelName(level);
  }
}

// A 16-bit buffer mixed onto itself stays as it is, although the gain of 0.5 would turn 1000 into
// 1500. A 32-bit buffer does take the mix: 1000 + 500 = 1500, and 2000000000 + 1000000000 is
// clipped to 2147483647.
TEST(MixCases, SameBuffer) {
  const double gain = 0.5;
  int16_t a[3] = {1000, -2000, 30000};
  QkAudio_GetMixFunction2(QKSAMPLETYPE_S16, QKSAMPLETYPE_S16)(a, a, 3, 1, &gain);
  EXPECT_EQ(a[0], 1000);
  EXPECT_EQ(a[2], 30000);
  int32_t b[3] = {1000, -2000, 2000000000};
  QkAudio_GetMixFunction2(QKSAMPLETYPE_S32, QKSAMPLETYPE_S32)(b, b, 3, 1, &gain);
  EXPECT_EQ(b[0], 1500);
  EXPECT_EQ(b[1], -3000);
  EXPECT_EQ(b[2], 2147483647);
}

TEST(MixCases, UnsupportedTypes) {
  const WAVEFORMATEX s16 = MixFormat(17, 2);
  const double gains[2] = {1.0, 1.0};
  uint8_t dst[16], src[16] = {};
  WAVEFORMATEX be = s16;
  be.wFormatTag = WAVE_FORMAT_QK_PCM_BIGENDIAN;
  EXPECT_EQ(QkAudio_Mix(&be, dst, &s16, src, 0, gains), S_OK);  // 0 frames: the formats are not looked at
  // Besides the types that have formats but no mix kernel, this tries numbers that are no mix type
  // at all, including a negative one, so the lookup must check its range at both ends.
  for (int t : {0, 64, 65, 66, 128, 129, 1000, -1}) {
    EXPECT_EQ(QkAudio_GetMixFunction2(QKSAMPLETYPE(t), QKSAMPLETYPE_S16), nullptr) << t;
    EXPECT_EQ(QkAudio_GetMixFunction2(QKSAMPLETYPE_S16, QKSAMPLETYPE(t)), nullptr) << t;
    EXPECT_EQ(QkAudio_GetMixChannelsFunction2(QKSAMPLETYPE(t), QKSAMPLETYPE_F32), nullptr) << t;
    EXPECT_EQ(QkAudio_GetMixChannelsFunction2(QKSAMPLETYPE_F32, QKSAMPLETYPE(t)), nullptr) << t;
  }
  const std::pair<WORD, WORD> others[] = {{WAVE_FORMAT_QK_PCM_BIGENDIAN, 16}, {WAVE_FORMAT_QK_PCM_BIGENDIAN, 24},
                                          {WAVE_FORMAT_QK_PCM_BIGENDIAN, 32}, {WAVE_FORMAT_QK_PCM_INT32, 16},
                                          {WAVE_FORMAT_QK_PCM_INT32, 24}};  // types 64, 65, 66, 128, 129
  for (auto [tag, bits] : others) {
    WAVEFORMATEX f = s16;
    f.wFormatTag = tag;
    f.wBitsPerSample = bits;
    // Refilled in each round, so the check at the end shows that none of the refused calls wrote
    // to the destination.
    std::fill(std::begin(dst), std::end(dst), kMixCanary);
    const LONG map[2] = {0, 1};
    EXPECT_EQ(QkAudio_Mix(&f, dst, &s16, src, 2, gains), E_NOTIMPL);
    EXPECT_EQ(QkAudio_Mix(&s16, dst, &f, src, 2, gains), E_NOTIMPL);
    EXPECT_EQ(QkAudio_MixChannels(&f, dst, &s16, src, 2, map, gains), E_NOTIMPL);
    EXPECT_EQ(QkAudio_MixChannels(&s16, dst, &f, src, 2, map, gains), E_NOTIMPL);
    EXPECT_EQ(QkAudio_GetMixFunction(&f, &s16), nullptr);
    EXPECT_TRUE(AllCanary(std::begin(dst), std::end(dst)));
  }
  // Looking up by format and by type must arrive at the very same kernel, hence the comparison of
  // pointers.
  EXPECT_EQ(QkAudio_GetMixFunction(&s16, &s16), QkAudio_GetMixFunction2(QKSAMPLETYPE_S16, QKSAMPLETYPE_S16));
}

TEST(MixCases, BadArguments) {
  const WAVEFORMATEX s16 = MixFormat(17, 2), mono = MixFormat(17, 1);
  const double gains[2] = {1.0, 1.0};
  const LONG map[2] = {1, 0};
  uint8_t dst[16], src[16] = {1, 2, 3, 4};
  // The canaries stay in place through the refused calls below. With only 16 bytes behind each
  // pointer, the huge frame counts must be turned down before a sample is touched.
  std::fill(std::begin(dst), std::end(dst), kMixCanary);
  EXPECT_EQ(QkAudio_Mix(nullptr, dst, &s16, src, 2, gains), E_INVALIDARG);
  EXPECT_EQ(QkAudio_Mix(&s16, dst, nullptr, src, 2, gains), E_INVALIDARG);
  EXPECT_EQ(QkAudio_Mix(&s16, nullptr, &s16, src, 2, gains), E_INVALIDARG);
  EXPECT_EQ(QkAudio_Mix(&s16, dst, &s16, nullptr, 2, gains), E_INVALIDARG);
  EXPECT_EQ(QkAudio_Mix(&s16, dst, &s16, src, 2, nullptr), E_INVALIDARG);
  // frames x channels must stay below 2^31.
  EXPECT_EQ(QkAudio_Mix(&s16, dst, &s16, src, 0x40000000u, gains), E_INVALIDARG);
  // Here the product with two channels no longer fits in 32 bits, so the limit must hold for the
  // true product, not a wrapped one.
  EXPECT_EQ(QkAudio_Mix(&s16, dst, &s16, src, 0xFFFFFFFFu, gains), E_INVALIDARG);
  // With one channel the frame count alone reaches 2^31.
  EXPECT_EQ(QkAudio_Mix(&mono, dst, &mono, src, 0x80000000u, gains), E_INVALIDARG);
  // This front end takes a signed frame count, so a negative one is refused, both with a map and
  // without.
  EXPECT_EQ(QkAudio_MixChannels(&s16, dst, &s16, src, -1, map, gains), E_INVALIDARG);
  EXPECT_EQ(QkAudio_MixChannels(&s16, dst, &s16, src, -1, nullptr, gains), E_INVALIDARG);
  EXPECT_EQ(QkAudio_MixChannels(nullptr, dst, &s16, src, 2, map, gains), E_INVALIDARG);
  EXPECT_EQ(QkAudio_MixChannels(&s16, nullptr, &s16, src, 2, map, gains), E_INVALIDARG);
  EXPECT_EQ(QkAudio_MixChannels(&s16, dst, &s16, nullptr, 2, map, gains), E_INVALIDARG);
  EXPECT_EQ(QkAudio_MixChannels(&s16, dst, &s16, src, 2, map, nullptr), E_INVALIDARG);
  EXPECT_TRUE(AllCanary(std::begin(dst), std::end(dst)));
  // The lookup functions have no error code to return; a null format gives a null pointer.
  EXPECT_EQ(QkAudio_GetMixFunction(nullptr, &s16), nullptr);
  EXPECT_EQ(QkAudio_GetMixChannelsFunction(&s16, nullptr), nullptr);
  // Zero frames and a source without channels do nothing.
  EXPECT_EQ(QkAudio_MixChannels(&s16, dst, &s16, src, 0, map, gains), S_OK);
  WAVEFORMATEX none = s16;
  // Only the source loses its channels; the destination stays stereo and must still be left alone.
  none.nChannels = 0;
  EXPECT_EQ(QkAudio_MixChannels(&s16, dst, &none, src, 2, map, gains), S_OK);
  EXPECT_EQ(QkAudio_Mix(&s16, dst, &none, src, 2, gains), S_OK);
  EXPECT_TRUE(AllCanary(std::begin(dst), std::end(dst)));
}

TEST(MixChannelCases, Maps) {
  const WAVEFORMATEX s16 = MixFormat(17, 2);
  const double unity[2] = {1.0, 1.0};
  // {1, -1}: the left source channel into the right destination channel, the right one ignored.
  int16_t d[4] = {100, 200, 300, 400};
  const int16_t s[4] = {1, 2, 3, 4};
  const LONG leftToRight[2] = {1, -1};
  // Left samples 1 and 3 land on 200 and 400, giving 201 and 403; source values 2 and 4 appear
  // nowhere.
  ASSERT_EQ(QkAudio_MixChannels(&s16, d, &s16, s, 2, leftToRight, unity), S_OK);
  EXPECT_EQ(std::vector<int16_t>(d, d + 4), (std::vector<int16_t>{100, 201, 300, 403}));
  // {0, 0}: both into channel 0, channel 0 first, each addition saturated on its own.
  int16_t e[2] = {30000, 7};
  const int16_t t[2] = {10000, -10000};
  const LONG both[2] = {0, 0};
  ASSERT_EQ(QkAudio_MixChannels(&s16, e, &s16, t, 1, both, unity), S_OK);
  // 30000 + 10000 saturates to 32767, and 32767 - 10000 = 22767. Adding both contributions before
  // clipping, or taking channel 1 first, would give 30000, so this value pins down the order.
  EXPECT_EQ(e[0], 22767);
  EXPECT_EQ(e[1], 7);
  // An entry equal to the destination's channel count is skipped.
  const LONG past[2] = {2, 2};
  ASSERT_EQ(QkAudio_MixChannels(&s16, e, &s16, t, 1, past, unity), S_OK);
  EXPECT_EQ(e[0], 22767);
}

TEST(MixChannelCases, SingleSamples) {
  // The last two rows show why the clamp precedes the rounding: 0x7FFFFFFF scaled to 8 bits is
  // just under 128 and would round up to 128, out of range, but the clamp has already brought it
  // to 127. At 16 bits the same happens at 32767. In the gain row, 0.5 * 0.5 * 32768 = 8192.
  const SampleCase cases[] = {
      {"16-bit saturates", 17, 17, 30000, 10000, 1.0, 32767},
      {"unsigned 8-bit silence plus 0xC0", 16, 16, 0, 64, 1.0, 64},
      {"unsigned 8-bit 0xF0 plus 0xF0", 16, 16, 112, 112, 1.0, 127},
      {"unsigned 8-bit 0x10 plus 0x10", 16, 16, -112, -112, 1.0, -128},
      {"float times gain into 16-bit", 17, 32, 0, 0.5, 0.5, 8192},
      {"full-scale float clamps before rounding", 17, 32, 0, 1.0, 1.0, 32767},
      {"16-bit into 32-bit", 19, 17, 0, 0x4000, 1.0, 0x40000000},
      {"32-bit into signed 8-bit", 49, 19, 0, 0x7FFFFFFF, 1.0, 127},
      {"32-bit into 16-bit", 17, 19, 0, 0x7FFFFFFF, 1.0, 32767},
  };
  for (const SampleCase& c : cases) {
    uint8_t d[8] = {}, s[8] = {};
    Put(c.dt, d, c.dst);
    Put(c.st, s, c.src);
    // One channel, channel 0 and one frame on both sides; unlike the whole-buffer kernel, this one
    // takes its gain by value.
    QkAudio_GetMixChannelsFunction2(QKSAMPLETYPE(c.dt), QKSAMPLETYPE(c.st))(d, 1, 0, s, 1, 0, 1, c.gain);
    EXPECT_EQ(Get(c.dt, d), c.want) << c.what;
  }
  // A float channel onto itself stays; a 16-bit one doubles, with saturation.
  float f[2] = {0.25f, 0.5f};
  QkAudio_GetMixChannelsFunction2(QKSAMPLETYPE_F32, QKSAMPLETYPE_F32)(f, 2, 1, f, 2, 1, 1, 1.0);
  EXPECT_EQ(f[1], 0.5f);
  int16_t i[4] = {1, 1000, 2, 20000};
  // Channel 1 holds 1000 and 20000: the first doubles to 2000, the second would reach 40000 and
  // stops at 32767. Channel 0, with 1 and 2, is stepped over.
  QkAudio_GetMixChannelsFunction2(QKSAMPLETYPE_S16, QKSAMPLETYPE_S16)(i, 2, 1, i, 2, 1, 2, 1.0);
  EXPECT_EQ(std::vector<int16_t>(i, i + 4), (std::vector<int16_t>{1, 2000, 2, 32767}));
}

// The channel map, mixed in one pass over the frames, against the kernel called channel by channel
// (the walk that defines it): several routes, channels onto one, channels left out, integer walks
// under unity and other gains, one buffer as both in the same layout, and more routed channels than
// the one pass takes.
TEST(MixChannels, OnePassEqualsChannelByChannel) {
  struct Case {
    int dt, st;
    WORD dch, sch;
    // Must have one entry per source channel, since the loop below indexes it by channel up to
    // sch. Entries below 0 or not below dch leave their channel out.
    std::vector<LONG> map;
    double gain;  // of every channel
    // Valid only with equal types and equal channel counts, because the source bytes then become
    // the destination as well.
    bool inPlace;
  };
  const std::vector<Case> cases = {
      {32, 17, 6, 2, {4, 5}, 1.0, false},
      {32, 32, 2, 2, {1, 0}, 0.7, false},
      {17, 17, 2, 2, {1, 0}, 1.0, true},
      {17, 17, 4, 6, {0, 1, 2, 3, 0, 1}, 1.0, false},
      {17, 49, 4, 6, {0, 1, 2, 3, 0, 1}, 0.5, false},
      {16, 16, 3, 3, {1, 1, -1}, 1.0, true},
      {32, 32, 3, 3, {2, 2, 2}, 1.0, true},
      {19, 32, 3, 5, {2, -1, 0, 0, 7}, 2.5, false},
      {18, 48, 8, 3, {7, 0, 3}, 1.0, false},
      {33, 17, 2, 3, {1, 1, 0}, 0.3, false},
      {32, 33, 1, 40, std::vector<LONG>(40, 0), 0.1, false},
      // Neighbouring channels onto neighbouring channels, into single floats (the vector walk).
      {32, 32, 4, 2, {1, 2}, 0.7, false},
      {32, 48, 8, 6, {-1, 2, 3, 4, 5, -1}, 0.3, false},
      {32, 33, 3, 1, {1}, 1.0 / 3.0, false},
      {32, 18, 5, 4, {-1, -1, 3, 4}, 1.5, false},
      // 16-bit sources under gains whose products are exact in single (single lanes), and not.
      {32, 17, 6, 4, {2, 3, 4, 5}, 0.75, false},
      {32, 17, 3, 1, {2}, -0.5, false},
      {32, 17, 4, 2, {2, 3}, 0.3, false},
      {32, 17, 6, 2, {2, 3}, 0.75, false},
      // A run cut short by the destination's last channel, and a run with another channel routed
      // elsewhere (not a run: the one pass takes it).
      {32, 32, 4, 2, {3, 4}, 0.7, false},
      {32, 17, 6, 3, {0, 1, 4}, 1.0, false},
      // In place, one routed channel the source of the next: it is read after it was mixed into.
      {32, 32, 4, 4, {-1, 2, 3, -1}, 0.7, true},
      {32, 32, 6, 6, {1, 2, 3, 4, -1, -1}, 1.0, true},
  };
  // One generator serves all cases in turn, so inserting or reordering cases changes the random
  // data of those after it.
  std::mt19937_64 rng(21);
  for (const Case& c : cases) {
    const int db = Bytes(c.dt), sb = Bytes(c.st);
    const WAVEFORMATEX df = MixFormat(c.dt, c.dch), sf = MixFormat(c.st, c.sch);
    const QkAudioMixChannelsFn fn = QkAudio_GetMixChannelsFunction2(QKSAMPLETYPE(c.dt), QKSAMPLETYPE(c.st));
    const std::vector<double> gains(c.sch, c.gain);
    // Very short counts, an exact multiple of four and counts with a remainder, so that both the
    // main part and the tail of a vector walk get exercised.
    for (LONG frames : {1, 2, 3, 5, 8, 77}) {
      std::vector<uint8_t> src(size_t(frames) * c.sch * sb), dst(size_t(frames) * c.dch * db);
      RandomSamples(c.st, src.data(), src.size() / sb, rng);
      RandomSamples(c.dt, dst.data(), dst.size() / db, rng);
      if (c.inPlace) dst = src;
      std::vector<uint8_t> want = dst, wantSrc = src;
      // In place, the reference reads from the buffer it is writing. With the map {-1, 2, 3, -1}
      // and gain 0.7, channel 1 is added to channel 2 first, and channel 3 then receives 0.7 times
      // that changed channel 2. Reading from wantSrc would miss the first step.
      const uint8_t* from = c.inPlace ? want.data() : wantSrc.data();
      // Ascending source channels define the expected result. One pass over the frames can match
      // it because a channel's walk combines samples of the same frame only; within a frame the
      // channel order must stay the same.
      for (DWORD ch = 0; ch < c.sch; ++ch)
        if (c.map[ch] >= 0 && c.map[ch] < c.dch) fn(want.data(), c.dch, DWORD(c.map[ch]), from, c.sch, ch, frames, c.gain);
      ASSERT_EQ(QkAudio_MixChannels(&df, dst.data(), &sf, c.inPlace ? dst.data() : src.data(), frames, c.map.data(),
                                    gains.data()),
                S_OK);
      ASSERT_EQ(FirstDifference(c.dt, dst.data(), want.data(), dst.size() / db), "")
          << c.dt << "<-" << c.st << ", " << c.sch << " into " << c.dch << " channels, " << frames << " frames";
    }
  }
}
