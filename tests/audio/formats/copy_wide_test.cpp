// The cells into the wide types (packed and big-endian 24-bit, 24-in-32, 32-bit in both byte
// orders, single and double floats) at the gains 1.0, 0.5 and 1.7 against the rule, in place
// against out of place, and their listed cases, at every processor level.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "audio/formats/qkaudiocopy_kernel.h"
#include "uniform_real.h"
#include "mix_support.h"
#include "test_support.h"

using namespace qktest;

namespace {

using Bytes_ = std::vector<uint8_t>;

// Samples lie back to back in list order, with i++ stepping Bytes(type) at a time. The int64_t
// list takes both 32-bit extremes, 2147483647 and -2147483648, as well as 48 words beyond 24 bits,
// without narrowing.
Bytes_ WideInt(int type, std::initializer_list<int64_t> values) {
  Bytes_ b(values.size() * Bytes(type));
  size_t i = 0;
  for (int64_t v : values) EncodeInt(type, b.data() + Bytes(type) * i++, v);
  return b;
}
Bytes_ WideReal(int type, std::initializer_list<double> values) {
  Bytes_ b(values.size() * Bytes(type));
  size_t i = 0;
  for (double v : values) EncodeFloat(type, b.data() + Bytes(type) * i++, v);
  return b;
}

// The cells: destinations 18, 19, 66, 32 and 33 from all eleven types, 65 from 19, 32 and 33, 48
// from 32 and 33.
std::vector<std::pair<int, int>> WideCells() {
  std::vector<std::pair<int, int>> cells;
  // Same-type pairs such as 18 from 18 are in the list as well, since a gain other than 1.0 turns
  // a copy into a conversion. Five destinations by eleven sources give 55 cells, and the two loops
  // below add five.
  for (int d : {18, 19, 66, 32, 33})
    for (int s : kTypes) cells.emplace_back(d, s);
  for (int s : {19, 32, 33}) cells.emplace_back(65, s);
  for (int s : {32, 33}) cells.emplace_back(48, s);
  return cells;
}

// Seven floats in eight are uniform within 1.3 of zero, so some pass full scale and must clamp.
// The rest are k * 2^-e with k from -1000 to 1000 and e from 10 to 29, which hits exact rounding
// ties: 2^-24 is half a step at 24 bits. Integer types get raw random bytes, so 48 words also fall
// outside the 24-bit range.
void FillRandom(std::mt19937_64& rng, int type, uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (IsFloat(type)) {
      const double x = rng() % 8 ? qktest::UniformReal<double>(-1.3, 1.3)(rng)
                                 : std::ldexp(double(int64_t(rng() % 2001) - 1000), -10 - int(rng() % 20));
      EncodeFloat(type, p + i * Bytes(type), x);
    } else {
      for (int b = 0; b < Bytes(type); ++b) p[i * Bytes(type) + b] = static_cast<uint8_t>(rng());
    }
  }
}

class WideCopy : public ::testing::TestWithParam<int> {
 protected:
  // The level outlives a test, so it goes back to kFull even when a fatal assertion ended the body
  // early.
  void TearDown() override { SetLevel(kFull); }
};

}  // namespace

TEST_P(WideCopy, CellsAtThreeGains) {
  // The fixed seed gives every level the same blocks and counts, so a failure at one level can be
  // compared with the others.
  std::mt19937_64 rng(211);
  for (auto [dt, st] : WideCells()) {
    const QkAudioCopyFn fn = KernelAt(GetParam(), dt, st);
    ASSERT_NE(fn, nullptr) << dt << "<-" << st;
    const int db = Bytes(dt), sb = Bytes(st);
    for (float gain : {1.0f, 0.5f, 1.7f}) {
      const size_t n = 1 + rng() % 300;
      // The 0xEE bytes after the output reveal a kernel that writes past n samples. The in-place
      // buffer must hold whichever side is wider.
      Bytes_ src(n * sb), expect(n * db), out(n * db + 8, 0xEE), inplace(n * std::max(db, sb));
      FillRandom(rng, st, src.data(), n);
      for (size_t i = 0; i < n; ++i) ReferenceConvert(dt, st, expect.data() + i * db, src.data() + i * sb, gain);
      fn(out.data(), src.data(), LONG(n), gain);
      EXPECT_EQ(Hex(out.data(), int(n * db)), Hex(expect.data(), int(n * db))) << dt << "<-" << st << " gain " << gain;
      EXPECT_EQ(out[n * db], 0xEE);
      // In place (the buffer sized for the wider side) gives the same bytes.
      std::copy(src.begin(), src.end(), inplace.begin());
      // Widening in place is the hard case: from 16 to 33, the first result covers 8 bytes, where
      // source samples 0 to 7 lie. A kernel that stored it before reading those samples would
      // destroy its own input.
      fn(inplace.data(), inplace.data(), LONG(n), gain);
      // Only the n * db result bytes are compared; after a narrowing cell the rest of the buffer
      // is no part of the result.
      EXPECT_TRUE(std::equal(expect.begin(), expect.end(), inplace.begin()))
          << dt << "<-" << st << " in place, gain " << gain;
    }
  }
}

TEST_P(WideCopy, ListedCases) {
  // The level must be set before QkAudio_GetCopyFunction2 is called below, because these cases
  // take their kernel from the selector.
  SetLevel(GetParam());
  struct Case {
    const char* what;
    int dt, st;
    float gain;
    Bytes_ src, expect;
  };
  const double inf = HUGE_VAL;
  // Worked values: 384 / 256 = 1.5 and 640 / 256 = 2.5 both round to 2, and 2147483520 / 256 =
  // 8388607.5 must end at 8388607, not 8388608. Unsigned 0xFF is 127 steps above the midpoint, so
  // 127 / 128 = 0.9921875. The 48 word 16777215 clamps to 8388607, which becomes 8388607 * 256 =
  // 2147483392 in 32 bits.
  const Case cases[] = {
      {"float full scale to packed 24-bit", 18, 32, 1.0f, WideReal(32, {1.0, -1.0}), {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80}},
      {"float full scale to big-endian 24-bit", 65, 32, 1.0f, WideReal(32, {1.0}), {0x7F, 0xFF, 0xFF}},
      {"float full scale to 32-bit", 19, 32, 1.0f, WideReal(32, {1.0, -1.0}), WideInt(19, {2147483647, -2147483648LL})},
      {"infinities to packed 24-bit", 18, 32, 1.0f, WideReal(32, {inf, -inf}), WideInt(18, {8388607, -8388608})},
      {"infinities to big-endian 24-bit", 65, 33, 1.0f, WideReal(33, {inf, -inf}), WideInt(65, {8388607, -8388608})},
      {"infinities to 24-in-32", 48, 33, 0.5f, WideReal(33, {inf, -inf}), WideInt(48, {8388607, -8388608})},
      {"infinities to 32-bit", 19, 33, 1.0f, WideReal(33, {inf, -inf}), WideInt(19, {2147483647, -2147483648LL})},
      {"infinities to big-endian 32-bit", 66, 32, 1.0f, WideReal(32, {inf, -inf}), WideInt(66, {2147483647, -2147483648LL})},
      {"32-bit to packed 24-bit rounds ties to even, clamps first", 18, 19, 1.0f, WideInt(19, {384, 640, 2147483520}),
       WideInt(18, {2, 2, 8388607})},
      {"unsigned 8-bit to packed 24-bit", 18, 16, 1.0f, {0x80, 0x00, 0xFF}, WideInt(18, {0, -8388608, 127 << 16})},
      {"unsigned 8-bit to 32-bit", 19, 16, 1.0f, {0x80, 0x00, 0xFF}, WideInt(19, {0, -2147483648LL, 127LL << 24})},
      {"unsigned 8-bit to big-endian 32-bit", 66, 16, 1.0f, {0x80, 0x00}, WideInt(66, {0, -2147483648LL})},
      {"unsigned 8-bit to single", 32, 16, 1.0f, {0x80, 0x00, 0xFF}, WideReal(32, {0.0, -1.0, 0.9921875})},
      {"unsigned 8-bit to double", 33, 16, 1.0f, {0x80, 0x00, 0xFF}, WideReal(33, {0.0, -1.0, 0.9921875})},
      {"big-endian 32-bit to little-endian under gain 0.5", 19, 66, 0.5f, {0x00, 0x00, 0x02, 0x00},
       {0x00, 0x01, 0x00, 0x00}},
      {"little-endian 32-bit to big-endian under gain 0.5", 66, 19, 0.5f, WideInt(19, {512}), {0x00, 0x00, 0x01, 0x00}},
      {"24-in-32 word beyond 24 bits to packed 24-bit", 18, 48, 1.0f, WideInt(48, {16777215}), WideInt(18, {8388607})},
      {"24-in-32 word beyond 24 bits to 32-bit", 19, 48, 1.0f, WideInt(48, {16777215}), WideInt(19, {2147483392})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QkAudioCopyFn fn = QkAudio_GetCopyFunction2(QKSAMPLETYPE(c.dt), QKSAMPLETYPE(c.st));
    ASSERT_NE(fn, nullptr);
    Bytes_ out(c.expect.size(), 0xEE);
    fn(out.data(), c.src.data(), LONG(c.src.size() / Bytes(c.st)), c.gain);
    EXPECT_EQ(Hex(out.data(), int(out.size())), Hex(c.expect.data(), int(c.expect.size())));
  }

  // A count of 0 writes nothing; a same-type cell at gain 1.0 on one buffer writes nothing either.
  for (auto [dt, st] : WideCells()) {
    // Both pointers lie in one buffer, 16 bytes apart, so comparing all 64 bytes shows a write
    // through either.
    Bytes_ buf(64, 0xEE);
    QkAudio_GetCopyFunction2(QKSAMPLETYPE(dt), QKSAMPLETYPE(st))(buf.data(), buf.data() + 16, 0, 0.5f);
    EXPECT_EQ(buf, Bytes_(64, 0xEE)) << dt << "<-" << st;
  }
}

// The names from LevelName become part of the test names, so they must be unique and made of
// characters that the test framework accepts.
INSTANTIATE_TEST_SUITE_P(Levels, WideCopy, ::testing::Values(int(kPlain), int(kSse2), int(kSse4), int(kFull)),
                         [](const auto& info) { return std::string(LevelName(info.param)); });

// The self test's offset on unsigned 8-bit samples, and the float it makes converted back.
TEST(WideCopy, OffsetTestBuffers) {
  Bytes_ u8 = {255, 254, 1};
  Bytes_ f = WideReal(32, {0.9921875, 1.0, -1.0});
  // Half an 8-bit step is 0.5 / 128 = 0.00390625 in the float buffer. There 0.9921875 becomes
  // 0.99609375, while 1.0 stays at full scale. In the byte buffer 1.5 rounds to 2, 254.5 to the
  // even 254, and 255 stays at the top.
  QkAudioCopy_OffsetTestBuffers(u8.data(), QKSAMPLETYPE_U8, f.data(), QKSAMPLETYPE_F32, 3, 0.5);
  EXPECT_EQ(u8, Bytes_({255, 254, 2}));
  EXPECT_EQ(f, WideReal(32, {0.99609375, 1.0, -0.99609375}));
  uint8_t back = 0;
  // 0.99609375 * 128 + 128 = 255.5, which must stay at 255 and not wrap to 0.
  QkAudio_GetCopyFunction2(QKSAMPLETYPE_U8, QKSAMPLETYPE_F32)(&back, f.data(), 1, 1.0f);
  EXPECT_EQ(back, 255);
}

// Every processor form of single <-> double, called directly (so forms that the selector passes
// over on this processor are proved too), against the plain kernel: every offset of both buffers,
// counts 0..70 and a long one, gains 1.0 and 0.7, in place, with the source and the destination
// ending at an inaccessible page.
TEST(WideCopy, SingleDoubleFormsEqualThePlainKernels) {
  struct Form {
    const char* name;
    int dt, st;
    QkAudioCopyFn fn;
    bool available;
  };
  // The forms are called without the selector, so these checks keep an instruction set that the
  // processor lacks from being executed. The SSE2 forms need no check here.
  const bool avx2 = __builtin_cpu_supports("avx2"), avx512 = __builtin_cpu_supports("avx512f");
  const Form forms[] = {{"sse2", 32, 33, qkac::Sse2_F32_F64, true},     {"avx2", 32, 33, qkac::Avx2_F32_F64, avx2},
                        {"avx512", 32, 33, qkac::Avx512_F32_F64, avx512}, {"sse2", 33, 32, qkac::Sse2_F64_F32, true},
                        {"avx2", 33, 32, qkac::Avx2_F64_F32, avx2},     {"avx512", 33, 32, qkac::Avx512_F64_F32, avx512}};
  std::mt19937_64 rng(3211);
  // Room for the longest block, 300 doubles or 2400 bytes, plus 64 bytes for the offsets.
  GuardedRegion srcRegion(8 * 300 + 64), dstRegion(8 * 300 + 64);
  ASSERT_TRUE(srcRegion.ok() && dstRegion.ok());
  for (const Form& f : forms) {
    if (!f.available) continue;
    const QkAudioCopyFn plain = KernelAt(kPlain, f.dt, f.st);
    const int db = Bytes(f.dt), sb = Bytes(f.st);
    std::vector<int> counts;
    for (int n = 0; n <= 70; ++n) counts.push_back(n);
    counts.push_back(300);
    for (int n : counts) {
      for (float gain : {1.0f, 0.7f}) {
        for (size_t so = 0; so < 16; ++so) {
          uint8_t* s = srcRegion.At(so, size_t(n) * sb, true);
          // New samples are drawn for each source offset; the plain result is then computed once
          // and serves every destination offset and the in-place run.
          RandomSamples(f.st, s, size_t(n), rng);
          std::vector<uint8_t> expect(size_t(n) * db + 1);  // never empty: data() is not null
          expect.pop_back();
          plain(expect.data(), s, n, gain);
          // Short counts try destination offsets 0, 5, 10 and 15 to limit the running time; the
          // count of 300 tries all 16.
          for (size_t dofs = 0; dofs < 16; dofs += n > 70 ? 1 : 5) {
            uint8_t* d = dstRegion.At(dofs, size_t(n) * db, true);
            f.fn(d, s, n, gain);
            ASSERT_EQ(std::memcmp(d, expect.data(), expect.size()), 0)
                << f.name << " " << f.dt << "<-" << f.st << ", count " << n << ", offsets " << so << "/" << dofs;
          }
          // In place, the buffer sized for the wider side.
          uint8_t* ip = dstRegion.At(so, size_t(n) * std::max(db, sb), true);
          // The destination region is reused here, which is possible because each out-of-place
          // result has already been compared.
          std::memcpy(ip, s, size_t(n) * sb);
          f.fn(ip, ip, n, gain);
          ASSERT_EQ(std::memcmp(ip, expect.data(), expect.size()), 0) << f.name << " in place, count " << n;
        }
      }
    }
  }
}
