// Channel-mapping copy: the table of pairs, every kernel against the conversion family at gain 1.0
// on strided buffers, the listed conversions, both kernels of 16-bit to double, and the channel-map
// front end.
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "audio/formats/qkchannelcopy.h"
#include "uniform_real.h"
#include "test_support.h"

using namespace qktest;

namespace {

constexpr int kChannelTypes[13] = {16, 49, 17, 64, 18, 65, 48, 19, 66, 32, 33, 128, 129};

// The table of pairs as the class of each kernel; '-' where a pair has none.
// Rows: destination; columns: source, both in the order of kChannelTypes.
constexpr const char* kClasses[13] = {
    "CWNNNNNNNQQ--",  // 16
    "WCNNNNNNNQQ--",  // 49
    "WWCWNNNNNQQWN",  // 17
    "WWWCNNNNNQQ--",  // 64
    "WWWWCWWNNQQWW",  // 18
    "WWWWWCWNNQQ--",  // 65
    "WWWWWWCNNQQW-",  // 48
    "WWWWWWWCWQQW-",  // 19
    "WWWWWWWWCQQ--",  // 66
    "IIIIIIIIICFII",  // 32
    "IIIIIIIIIFCII",  // 33
    "--W-N----Q---",  // 128
    "--W-W----Q---",  // 129
};

int ContainerBytes(int t) { return t == 128 || t == 129 ? 4 : Bytes(t); }

struct Pair {
  int dt, st, level;
};
// Every pair of the table at every processor level.
std::vector<Pair> TablePairs() {
  std::vector<Pair> v;
  for (int level : {kPlain, kSse2, kSse4, kFull})
    for (int d = 0; d < 13; ++d)
      for (int s = 0; s < 13; ++s)
        if (kClasses[d][s] != '-') v.push_back({kChannelTypes[d], kChannelTypes[s], level});
  return v;
}

// A sample of type t within its range, written at p: extremes, ties of the narrowing conversions,
// and random values.
void InRangeSample(int t, uint8_t* p, std::mt19937& rng) {
  if (t == 32 || t == 33) {
    const int pick = int(rng() % 16);
    const double edges[] = {1.0, -1.0, 0.0, 0.5 / 32768, 1.5 / 32768, -2.5 / 128};
    qktest::UniformReal<double> u(-1.0, 1.0);
    EncodeFloat(t, p, pick < 6 ? edges[pick] : u(rng));
    return;
  }
  const int pick = int(rng() % 8);
  const int bits = t == 128 ? 16 : t == 129 ? 24 : Bits(t);
  const int64_t lo = -(int64_t{1} << (bits - 1)), hi = (int64_t{1} << (bits - 1)) - 1;
  int64_t v;
  if (pick == 0)
    v = lo;
  else if (pick == 1)
    v = hi;
  else if (pick == 2)
    v = (int64_t(rng() % 64) - 32) * 128 + 64;  // halfway between two steps of a narrower type
  else
    v = lo + int64_t((uint64_t(rng()) << 16 ^ rng()) % uint64_t(hi - lo + 1));
  if (t == 128 || t == 129) {
    const int32_t w = int32_t(v);
    std::memcpy(p, &w, 4);
  } else {
    EncodeInt(t, p, v);
  }
}

// What the pair gives for one in-range sample, by the conversion family at gain 1.0: type 128 is
// its low 16 bits as type 17, type 129 is type 48; destinations that the family lacks from 48 and
// 66 go through their little-endian twin. Packed 24-bit to type 128 shifts right by 8.
std::vector<uint8_t> Expected(int dt, int st, const uint8_t* s) {
  std::vector<uint8_t> out(ContainerBytes(dt));
  if (dt == 128 && st == 18) {
    const int32_t v = int32_t(DecodeInt(18, s)) >> 8;
    std::memcpy(out.data(), &v, 4);
    return out;
  }
  const int fs = st == 128 ? 17 : st == 129 ? 48 : st;
  const int fd = dt == 128 ? 17 : dt == 129 ? 48 : dt;
  const int via = HasKernel(fd, fs) ? fd : (fd == 64 ? 17 : 18);
  uint8_t a[8] = {}, b[8] = {};
  QkAudio_GetCopyFunction2(QKSAMPLETYPE(via), QKSAMPLETYPE(fs))(a, s, 1, 1.0f);
  if (via != fd) QkAudio_GetCopyFunction2(QKSAMPLETYPE(fd), QKSAMPLETYPE(via))(b, a, 1, 1.0f);
  const uint8_t* r = via != fd ? b : a;
  if (dt == 128) {
    const int32_t v = int16_t(r[0] | r[1] << 8);
    std::memcpy(out.data(), &v, 4);
  } else {
    std::memcpy(out.data(), r, out.size());
  }
  return out;
}

WAVEFORMATEX Wfx(QKSAMPLETYPE type, WORD channels) {
  WAVEFORMATEX w;
  if (type == 128 || type == 129) {
    QkAudio_InitWfxFlex(&w, WAVE_FORMAT_QK_PCM_INT32, 48000, type == 128 ? 16 : 24, channels, 0, sizeof w);
    w.nBlockAlign = WORD(4 * channels);
  } else {
    QkAudio_InitWfx(&w, 48000, type, channels);
  }
  return w;
}

}  // namespace

TEST(ChannelCopyTable, SelectorHasExactlyTheTablePairs) {
  int count = 0;
  for (int d = 0; d < 13; ++d)
    for (int s = 0; s < 13; ++s) {
      const bool has = kClasses[d][s] != '-';
      count += has;
      EXPECT_EQ(QkAudio_GetCopyChannelsFunction2(QKSAMPLETYPE(kChannelTypes[d]), QKSAMPLETYPE(kChannelTypes[s])) !=
                    nullptr,
                has)
          << kChannelTypes[d] << "<-" << kChannelTypes[s];
    }
  EXPECT_EQ(count, 137);
  for (int other : {0, 15, 20, 50, 67, 127, 130, 256, -1})
    for (int t : kChannelTypes) {
      EXPECT_EQ(QkAudio_GetCopyChannelsFunction2(QKSAMPLETYPE(other), QKSAMPLETYPE(t)), nullptr) << other;
      EXPECT_EQ(QkAudio_GetCopyChannelsFunction2(QKSAMPLETYPE(t), QKSAMPLETYPE(other)), nullptr) << other;
    }

  // The record overloads take the sample type of each side.
  const WAVEFORMATEX s16 = Wfx(QKSAMPLETYPE_S16, 2), f32 = Wfx(QKSAMPLETYPE_F32, 2), fe03 = Wfx(QKSAMPLETYPE(129), 2);
  _qkwaveformat q;
  q.Init(48000, QKSAMPLETYPE_F32, 2, 0, 32);
  EXPECT_EQ(QkAudio_GetCopyChannelsFunction(&f32, &s16), QkAudio_GetCopyChannelsFunction2(QKSAMPLETYPE_F32, QKSAMPLETYPE_S16));
  EXPECT_EQ(QkAudio_GetCopyChannelsFunction(&q, &s16), QkAudio_GetCopyChannelsFunction2(QKSAMPLETYPE_F32, QKSAMPLETYPE_S16));
  EXPECT_EQ(QkAudio_GetCopyChannelsFunction(&s16, &q), QkAudio_GetCopyChannelsFunction2(QKSAMPLETYPE_S16, QKSAMPLETYPE_F32));
  EXPECT_EQ(QkAudio_GetCopyChannelsFunction(&f32, &fe03),
            QkAudio_GetCopyChannelsFunction2(QKSAMPLETYPE_F32, QKSAMPLETYPE_S24IN32_FE03));
  const WAVEFORMATEX s16be = Wfx(QKSAMPLETYPE_S16BE, 2);
  EXPECT_EQ(QkAudio_GetCopyChannelsFunction(&s16be, &fe03), nullptr);
}

class ChannelCopyPair : public ::testing::TestWithParam<Pair> {
 protected:
  void TearDown() override { SetLevel(kFull); }
};

// One source channel of three into one destination channel of four, over a count that leaves a
// remainder after the four-frame rounds and the vectorised forms' blocks; every other destination
// byte keeps its pattern.
TEST_P(ChannelCopyPair, EqualsTheConversionOfThatChannel) {
  const auto [dt, st, level] = GetParam();
  SetLevel(level);
  const QkAudioCopyChannelsFn fn = QkAudio_GetCopyChannelsFunction2(QKSAMPLETYPE(dt), QKSAMPLETYPE(st));
  SetLevel(kFull);
  ASSERT_NE(fn, nullptr);
  constexpr LONG kFrames = 1027;
  constexpr DWORD kSrcChannels = 3, kSrcChannel = 2, kDstChannels = 4, kDstChannel = 1;
  const size_t sb = ContainerBytes(st), db = ContainerBytes(dt);
  std::mt19937 rng(dt * 1000 + st);
  std::vector<uint8_t> src(kFrames * kSrcChannels * sb), dst(kFrames * kDstChannels * db, 0x5A);
  for (size_t i = 0; i < src.size() / sb; ++i) InRangeSample(st, &src[i * sb], rng);
  fn(dst.data(), kDstChannels, kDstChannel, src.data(), kSrcChannels, kSrcChannel, kFrames);
  const std::string pattern = Hex(std::vector<uint8_t>(db, 0x5A).data(), int(db));
  for (LONG i = 0; i < kFrames; ++i) {
    const uint8_t* s = &src[(i * kSrcChannels + kSrcChannel) * sb];
    const std::vector<uint8_t> want = Expected(dt, st, s);
    for (DWORD c = 0; c < kDstChannels; ++c) {
      const uint8_t* d = &dst[(i * kDstChannels + c) * db];
      if (c == kDstChannel) {
        ASSERT_EQ(Hex(d, int(db)), Hex(want.data(), int(db))) << "frame " << i << " source " << Hex(s, int(sb));
      } else {
        ASSERT_EQ(Hex(d, int(db)), pattern)
            << "frame " << i << " channel " << c;
      }
    }
  }
  // Counts below 1 write nothing.
  const std::vector<uint8_t> before = dst;
  fn(dst.data(), kDstChannels, kDstChannel, src.data(), kSrcChannels, kSrcChannel, 0);
  fn(dst.data(), kDstChannels, kDstChannel, src.data(), kSrcChannels, kSrcChannel, -5);
  EXPECT_EQ(dst, before);
}

INSTANTIATE_TEST_SUITE_P(All, ChannelCopyPair, ::testing::ValuesIn(TablePairs()),
                         [](const ::testing::TestParamInfo<Pair>& info) {
                           return "D" + std::to_string(info.param.dt) + "_S" + std::to_string(info.param.st) + "_" +
                                  LevelName(info.param.level);
                         });

namespace {

using Bytes_ = std::vector<uint8_t>;

Bytes_ Int(int type, int64_t v) {
  Bytes_ b(ContainerBytes(type));
  if (type == 128 || type == 129) {
    const int32_t w = int32_t(v);
    std::memcpy(b.data(), &w, 4);
  } else {
    EncodeInt(type, b.data(), v);
  }
  return b;
}
Bytes_ Real(int type, double v) {
  Bytes_ b(Bytes(type));
  EncodeFloat(type, b.data(), v);
  return b;
}

}  // namespace

TEST(ChannelCopyCases, ListedConversions) {
  struct Case {
    const char* what;
    int dt, st;
    Bytes_ src, expect;
  };
  const Case cases[] = {
      {"unsigned 8-bit 0x80 is silence", 32, 16, {0x80}, Real(32, 0.0)},
      {"unsigned 8-bit 0x00 is -1", 32, 16, {0x00}, Real(32, -1.0)},
      {"unsigned 8-bit 0xFF is 127/128", 32, 16, {0xFF}, Real(32, 127.0 / 128)},
      {"float 1.0 to 16-bit clamps", 17, 32, Real(32, 1.0), Int(17, 32767)},
      {"float -1.0 to 16-bit", 17, 32, Real(32, -1.0), Int(17, -32768)},
      {"float 1.0 to 32-bit clamps", 19, 32, Real(32, 1.0), Int(19, 2147483647)},
      {"16-bit 128 to signed 8-bit: 0.5 rounds to even", 49, 17, Int(17, 128), Int(49, 0)},
      {"16-bit 384 to signed 8-bit: 1.5 rounds to 2", 49, 17, Int(17, 384), Int(49, 2)},
      {"16-bit 32767 to signed 8-bit", 49, 17, Int(17, 32767), Int(49, 127)},
      {"16-bit 0 to unsigned 8-bit", 16, 17, Int(17, 0), {0x80}},
      {"32-bit largest to packed 24-bit", 18, 19, Int(19, 0x7FFFFFFF), {0xFF, 0xFF, 0x7F}},
      {"32-bit smallest to packed 24-bit", 18, 19, Int(19, -2147483648LL), {0x00, 0x00, 0x80}},
      {"packed 24-bit largest to 16-in-32", 128, 18, Int(18, 0x7FFFFF), Int(128, 0x7FFF)},
      {"packed 24-bit -1 to 16-in-32 shifts arithmetically", 128, 18, Int(18, -1), Int(128, -1)},
      {"packed 24-bit -129 to 16-in-32 rounds toward minus infinity", 128, 18, Int(18, -129), Int(128, -1)},
      {"24-in-32 word above the range to 32-bit: clamped, then shifted", 19, 48, Int(48, 0x01000000),
       Int(19, 0x7FFFFF00)},
      {"24-in-32 word above the range to big-endian 24-bit: low bits", 65, 48, Int(48, 0x01000000), {0, 0, 0}},
      {"24-in-32 word above the range to big-endian 32-bit: clamped, then shifted", 66, 48, Int(48, 0x01000000),
       {0x7F, 0xFF, 0xFF, 0x00}},
      {"24-in-32 word above the range to packed 24-bit: clamped", 18, 48, Int(48, 0x00800000), {0xFF, 0xFF, 0x7F}},
      {"16-bit 0x4000 to 24-in-32 of tag 0xFE03", 129, 17, Int(17, 0x4000), Int(129, 0x00400000)},
      {"24-in-32 of tag 0xFE03 to float", 32, 129, Int(129, 0x00400000), Real(32, 0.5)},
      {"24-in-32 of tag 0xFE03 to 16-bit", 17, 129, Int(129, 0x00400000), Int(17, 0x4000)},
      {"float 0.5 to 24-in-32 of tag 0xFE03", 129, 32, Real(32, 0.5), Int(129, 0x00400000)},
      {"negative results of tag 0xFE03 are sign-extended", 129, 32, Real(32, -0.5), Int(129, -0x00400000)},
      {"24-in-32 of tag 0xFE03 above the range to packed 24-bit: low bits", 18, 129, Int(129, 0x00800000),
       {0x00, 0x00, 0x80}},
      {"16-in-32 reads the low half only", 17, 128, Int(128, 0x12348000), Int(17, -32768)},
      {"16-in-32 to 32-bit", 19, 128, Int(128, -2), Int(19, -2 * 65536)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QkAudioCopyChannelsFn fn = QkAudio_GetCopyChannelsFunction2(QKSAMPLETYPE(c.dt), QKSAMPLETYPE(c.st));
    ASSERT_NE(fn, nullptr);
    Bytes_ out(c.expect.size(), 0xEE);
    fn(out.data(), 1, 0, c.src.data(), 1, 0, 1);
    EXPECT_EQ(Hex(out.data(), int(out.size())), Hex(c.expect.data(), int(c.expect.size())));
  }
}

TEST(ChannelCopyCases, SameTypeInPlace) {
  const QkAudioCopyChannelsFn fn = QkAudio_GetCopyChannelsFunction2(QKSAMPLETYPE_S16, QKSAMPLETYPE_S16);
  std::vector<int16_t> buf = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<int16_t> original = buf;
  // The same first element and more destination channels than source channels: nothing happens.
  fn(buf.data(), 4, 1, buf.data(), 2, 1, 2);
  EXPECT_EQ(buf, original);
  // Fewer destination channels: copied forward (channel 1 of stereo frames into a mono run).
  fn(buf.data(), 1, 0, buf.data(), 2, 1, 4);
  EXPECT_EQ(buf, (std::vector<int16_t>{2, 4, 6, 8, 5, 6, 7, 8}));
}

// Both kernels of 16-bit to double give the same doubles for every count and stride.
TEST(ChannelCopyCases, SixteenBitToDoubleVariantsAgree) {
  SetLevel(kPlain);
  const QkAudioCopyChannelsFn plain = QkAudio_GetCopyChannelsFunction2(QKSAMPLETYPE_F64, QKSAMPLETYPE_S16);
  SetLevel(kFull);
  const QkAudioCopyChannelsFn best = QkAudio_GetCopyChannelsFunction2(QKSAMPLETYPE_F64, QKSAMPLETYPE_S16);
  if (!(QkGetCPUSupport(QKCPU_INSTRUCTION_SETS) & QKCPU_SSE2)) GTEST_SKIP() << "no SSE2";
  ASSERT_NE(plain, best);
  // The SSE2 kernel needs only the SSE2 bit.
  QkDisallowCPUSupport(QKCPU_SSE);
  const QkAudioCopyChannelsFn sse2 = QkAudio_GetCopyChannelsFunction2(QKSAMPLETYPE_F64, QKSAMPLETYPE_S16);
  QkAllowCPUSupport(QKCPU_SSE);
  EXPECT_NE(sse2, plain);
  std::mt19937 rng(7);
  for (DWORD srcChannels = 1; srcChannels <= 3; ++srcChannels)
    for (DWORD dstChannels = 1; dstChannels <= 3; ++dstChannels)
      for (LONG frames = 1; frames <= 17; ++frames) {
        std::vector<int16_t> src(size_t(frames) * srcChannels);
        for (int16_t& v : src) v = int16_t(rng());
        src[srcChannels - 1] = -32768;
        std::vector<double> a(size_t(frames) * dstChannels, -7.0), b = a;
        const DWORD sc = srcChannels - 1, dc = dstChannels - 1;
        plain(a.data(), dstChannels, dc, src.data(), srcChannels, sc, frames);
        best(b.data(), dstChannels, dc, src.data(), srcChannels, sc, frames);
        ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0)
            << srcChannels << " " << dstChannels << " " << frames;
        EXPECT_EQ(a[dc], -1.0);
      }
}

TEST(ChannelCopyFrontEnd, RoutesByTheMap) {
  const WAVEFORMATEX stereo = Wfx(QKSAMPLETYPE_S16, 2), six = Wfx(QKSAMPLETYPE_F32, 6);
  const int16_t src[] = {16384, -16384, 8192, -8192, 0, 32767};
  std::vector<float> dst(3 * 6, 9.0f);

  // Stereo into channels 4 and 5 of six; channels 0 to 3 keep their samples.
  const int map[] = {4, 5};
  ASSERT_EQ(QkAudio_CopyChannels(&six, dst.data(), &stereo, src, 3, map), S_OK);
  for (int f = 0; f < 3; ++f) {
    for (int c = 0; c < 4; ++c) EXPECT_EQ(dst[f * 6 + c], 9.0f);
    EXPECT_EQ(dst[f * 6 + 4], src[f * 2] / 32768.0f);
    EXPECT_EQ(dst[f * 6 + 5], src[f * 2 + 1] / 32768.0f);
  }

  // Two sources into one channel: the higher source index is written last.
  const int same[] = {2, 2};
  ASSERT_EQ(QkAudio_CopyChannels(&six, dst.data(), &stereo, src, 3, same), S_OK);
  for (int f = 0; f < 3; ++f) EXPECT_EQ(dst[f * 6 + 2], src[f * 2 + 1] / 32768.0f);

  // Entries that are negative or not below the destination's channel count drop their channel.
  std::vector<float> before = dst;
  for (const auto& skip : {std::array<int, 2>{-1, 6}, std::array<int, 2>{7, -100}}) {
    ASSERT_EQ(QkAudio_CopyChannels(&six, dst.data(), &stereo, src, 3, skip.data()), S_OK);
    EXPECT_EQ(dst, before);
  }
  const int half[] = {-1, 0};
  ASSERT_EQ(QkAudio_CopyChannels(&six, dst.data(), &stereo, src, 3, half), S_OK);
  for (int f = 0; f < 3; ++f) {
    before[f * 6] = src[f * 2 + 1] / 32768.0f;
    EXPECT_EQ(dst[f * 6], before[f * 6]);
  }
  EXPECT_EQ(dst, before);
}

TEST(ChannelCopyFrontEnd, ResultCodes) {
  const WAVEFORMATEX s16 = Wfx(QKSAMPLETYPE_S16, 2), be16 = Wfx(QKSAMPLETYPE_S16BE, 2);
  const WAVEFORMATEX fe03 = Wfx(QKSAMPLETYPE_S24IN32_FE03, 2), f32 = Wfx(QKSAMPLETYPE_F32, 2);
  WAVEFORMATEX compressed = s16;
  compressed.wFormatTag = 2;
  const int map[] = {0, 1};
  int16_t src[4] = {1, 2, 3, 4};
  uint8_t dst[32];
  std::memset(dst, 0xCC, sizeof dst);

  // A frame count of 0 succeeds without a kernel; a pair without a kernel writes nothing.
  EXPECT_EQ(QkAudio_CopyChannels(&be16, dst, &fe03, src, 0, map), S_OK);
  EXPECT_EQ(QkAudio_CopyChannels(&be16, dst, &fe03, src, 2, map), E_NOTIMPL);
  EXPECT_EQ(QkAudio_CopyChannels(&s16, dst, &compressed, src, 2, map), E_NOTIMPL);
  for (uint8_t b : dst) ASSERT_EQ(b, 0xCC);

  // Without a map: what QkAudio_Copy returns, and its conversion of the whole buffer.
  EXPECT_EQ(QkAudio_CopyChannels(&f32, dst, &fe03, src, 2, nullptr), E_NOTIMPL);
  EXPECT_EQ(QkAudio_CopyChannels(&f32, dst, &s16, src, 2, nullptr), S_OK);
  float out[4];
  std::memcpy(out, dst, sizeof out);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], src[i] / 32768.0f);
}

// The front end writes every destination frame once, routing all channels of a block together; it
// gives what running the plain kernel of each routed channel in turn gives, for maps with dropped,
// repeated and reordered channels, runs of neighbouring channels, and counts across its blocks.
TEST(ChannelCopyFrontEnd, EqualsChannelByChannel) {
  const std::pair<int, int> pairs[] = {{32, 17}, {17, 32}, {17, 17}, {19, 18}, {16, 33}, {65, 48}, {33, 129}, {128, 18}};
  std::mt19937 rng(11);
  for (auto [dt, st] : pairs) {
    SetLevel(kPlain);
    const QkAudioCopyChannelsFn plain = QkAudio_GetCopyChannelsFunction2(QKSAMPLETYPE(dt), QKSAMPLETYPE(st));
    SetLevel(kFull);
    const size_t sb = ContainerBytes(st), db = ContainerBytes(dt);
    for (int round = 0; round < 24; ++round) {
      const WORD srcChannels = WORD(1 + rng() % 8), dstChannels = WORD(1 + rng() % 8);
      const WAVEFORMATEX sf = Wfx(QKSAMPLETYPE(st), srcChannels), df = Wfx(QKSAMPLETYPE(dt), dstChannels);
      const DWORD frames = round % 3 == 0 ? DWORD(rng() % 20) : DWORD(300 + rng() % 1500);
      std::vector<int> map(srcChannels);
      for (size_t i = 0; i < map.size(); ++i) {
        const int kind = int(rng() % 6);
        map[i] = kind == 0 ? -1 : kind == 1 ? dstChannels : kind == 2 ? int(i) : int(rng() % dstChannels);
      }
      std::vector<uint8_t> src(frames * srcChannels * sb + 1);
      for (size_t i = 0; i < src.size() / sb; ++i) InRangeSample(st, &src[i * sb], rng);
      std::vector<uint8_t> want(frames * dstChannels * db + 1);
      for (uint8_t& b : want) b = uint8_t(rng());
      const std::vector<uint8_t> before = want;
      for (DWORD i = 0; i < srcChannels; ++i)
        if (map[i] >= 0 && map[i] < dstChannels)
          plain(want.data(), dstChannels, DWORD(map[i]), src.data(), srcChannels, i, LONG(frames));
      for (int level : {kPlain, kSse2, kSse4, kFull}) {
        SetLevel(level);
        std::vector<uint8_t> got = before;
        const HRESULT hr = QkAudio_CopyChannels(&df, got.data(), &sf, src.data(), frames, map.data());
        SetLevel(kFull);
        ASSERT_EQ(hr, S_OK);
        ASSERT_EQ(got, want) << dt << "<-" << st << " at " << LevelName(level) << ", " << srcChannels << " into "
                             << dstChannels << " channels, " << frames << " frames";
      }
    }
  }
}

// When the buffers overlap, the channels go one after the other through their kernels.
TEST(ChannelCopyFrontEnd, OverlappingBuffersGoChannelByChannel) {
  const WAVEFORMATEX stereo = Wfx(QKSAMPLETYPE_S16, 2), mono = Wfx(QKSAMPLETYPE_S16, 1);
  std::vector<int16_t> buf(64), want(64);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = want[i] = int16_t(i * 3 - 50);
  for (size_t i = 0; i < 32; ++i) want[i] = want[2 * i + 1];
  const int map[] = {-1, 0};
  ASSERT_EQ(QkAudio_CopyChannels(&mono, buf.data(), &stereo, buf.data(), 32, map), S_OK);
  EXPECT_EQ(buf, want);
}
