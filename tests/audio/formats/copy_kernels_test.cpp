// Every conversion kernel against the reference of the rule: a million random samples under
// random gains, out of place and in place, for each pair and each processor variant.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <random>

#include "uniform_real.h"
#include "test_support.h"

using namespace qktest;

namespace {

struct PairCase {
  int dt, st, level;
};
void PrintTo(const PairCase& c, std::ostream* os) { *os << c.dt << "<-" << c.st << " " << LevelName(c.level); }

std::string PairName(const ::testing::TestParamInfo<PairCase>& info) {
  return "D" + std::to_string(info.param.dt) + "_S" + std::to_string(info.param.st) + "_" +
         LevelName(info.param.level);
}

std::vector<PairCase> AllPairs() {
  std::vector<PairCase> v;
  for (int d : kTypes)
    for (int s : kTypes)
      if (HasKernel(d, s)) v.push_back({d, s, kPlain});
  return v;
}

// Every pair at every level above plain: each has a vectorised form, and five pairs have
// hand-written ones.
std::vector<PairCase> VariantPairs() {
  std::vector<PairCase> v;
  for (int level : {kSse2, kSse4, kFull})
    for (int d : kTypes)
      for (int s : kTypes)
        if (HasKernel(d, s)) v.push_back({d, s, level});
  return v;
}

// A fast generator (SplitMix64): the sample generation must not dominate the test's time.
struct SplitMix64 {
  using result_type = uint64_t;
  uint64_t state;
  static constexpr uint64_t min() { return 0; }
  static constexpr uint64_t max() { return ~uint64_t{0}; }
  uint64_t operator()() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

class Samples {
 public:
  explicit Samples(uint64_t seed) : rng_{seed} {}

  void Fill(int type, uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) One(type, p + i * Bytes(type));
  }

  float Gain() {
    const unsigned k = Pick(100);
    if (k < 30) return 1.0f;
    if (k < 33) return 0.0f;
    if (k < 35) return -0.0f;
    if (k < 42) {
      static const float extremes[] = {1e-40f,    0x1p-112f, 0x1p-111f,   0x1p-100f,   0x1p110f,
                                       0x1p113f,  1e38f,     1.0000001f,  0.99999994f, -1.0f};
      return extremes[Pick(std::size(extremes))];
    }
    if (k < 50) return std::ldexp(Pick(2) ? 1.0f : -1.0f, int(Pick(12)) - 6);  // powers of two
    const float m = qktest::UniformReal<float>(1.0f, 2.0f)(rng_);
    return (Pick(4) ? 1.0f : -1.0f) * std::ldexp(m, int(Pick(10)) - 6);
  }

  unsigned Pick(size_t n) { return static_cast<unsigned>(rng_() % n); }

 private:
  void One(int type, uint8_t* p) {
    if (type == 32) {
      const float f = static_cast<float>(RandomReal(false));
      std::memcpy(p, &f, 4);
    } else if (type == 33) {
      const double d = RandomReal(true);
      std::memcpy(p, &d, 8);
    } else if (type == 48 && Pick(2)) {
      EncodeInt(48, p, int64_t(rng_() % 16777216) - 8388608);  // within the 24-bit range
    } else {
      const uint64_t r = rng_();
      std::memcpy(p, &r, Bytes(type));  // every bit pattern, 48 words outside the range included
    }
  }

  // Finite values of every kind: the full-scale range, exact ties at every integer width,
  // tiny and huge magnitudes, denormals, signed zeros and arbitrary finite bit patterns.
  double RandomReal(bool isDouble) {
    const unsigned k = Pick(100);
    const double sign = Pick(2) ? 1.0 : -1.0;
    if (k < 35) return qktest::UniformReal<double>(-1.25, 1.25)(rng_);
    if (k < 60) {
      static const int widths[] = {8, 16, 24, 32};
      const int n = widths[Pick(4)];
      const double step = std::ldexp(1.0, -(n - 1));
      const double steps = std::floor(qktest::UniformReal<double>(-1.05, 1.05)(rng_) / step);
      return (steps + (Pick(2) ? 0.5 : 0.0)) * step;
    }
    const double mantissa = 1.0 + double(rng_() >> 11) * 0x1p-53;
    if (k < 70) return sign * std::ldexp(mantissa, -int(Pick(150)));
    if (k < 75) return sign * std::ldexp(mantissa, int(Pick(isDouble ? 200 : 127)));
    if (k < 80) {
      static const double specials[] = {0.0, -0.0, 1.0, -1.0, 1e-45, -1e-45, 1e-39, FLT_MAX, -FLT_MAX,
                                        0.99999994, 70000.0, -70000.0, 32767.5 / 32768, -32768.5 / 32768};
      return specials[Pick(std::size(specials))];
    }
    // Any finite bit pattern.
    for (;;) {
      if (isDouble) {
        uint64_t b = rng_();
        double d;
        std::memcpy(&d, &b, 8);
        if (std::isfinite(d)) return d;
      } else {
        uint32_t b = static_cast<uint32_t>(rng_());
        float f;
        std::memcpy(&f, &b, 4);
        if (std::isfinite(f)) return f;
      }
    }
  }

  SplitMix64 rng_;
};

class CopyKernelTest : public ::testing::TestWithParam<PairCase> {
 protected:
  void TearDown() override { SetLevel(kFull); }
};

// Samples per pair: the plain kernels against the rule, and each vectorised form against it.
constexpr size_t kTotal = 1000000, kTotalVariant = 250000;
constexpr uint8_t kCanary = 0xA5;

}  // namespace

TEST_P(CopyKernelTest, MatchesTheRule) {
  const auto [dt, st, level] = GetParam();
  QkAudioCopyFn fn = KernelAt(level, dt, st);
  ASSERT_NE(fn, nullptr);
  if (level > kPlain && fn == KernelAt(level - 1, dt, st))
    GTEST_SKIP() << "same kernel as at level " << LevelName(level - 1);

  const int db = Bytes(dt), sb = Bytes(st);
  Samples rnd(uint64_t(dt) * 1000 + uint64_t(st));
  constexpr size_t kMaxBlock = 3000, kPad = 64;
  std::vector<uint8_t> src(kMaxBlock * sb + kPad), dst(kMaxBlock * db + 2 * kPad), expect(kMaxBlock * db),
      inplace(kMaxBlock * std::max(db, sb) + kPad);

  const size_t total = level == kPlain ? kTotal : kTotalVariant;
  size_t done = 0;
  int failures = 0;
  while (done < total && failures < 5) {
    const size_t n = std::min(total - done, size_t(rnd.Pick(4) ? rnd.Pick(kMaxBlock + 1) : rnd.Pick(40)));
    const float gain = rnd.Gain();
    const size_t so = rnd.Pick(16), dof = rnd.Pick(16), io = rnd.Pick(16);
    uint8_t* s = src.data() + so;
    rnd.Fill(st, s, n);
    for (size_t i = 0; i < n; ++i) ReferenceConvert(dt, st, expect.data() + i * db, s + i * sb, gain);

    // Out of place, with guard bytes on both sides of the destination.
    std::fill(dst.begin(), dst.end(), kCanary);
    uint8_t* d = dst.data() + kPad / 2 + dof;
    fn(d, s, LONG(n), gain);
    const bool guardsIntact =
        std::all_of(dst.data(), d, [](uint8_t b) { return b == kCanary; }) &&
        std::all_of(d + n * db, dst.data() + dst.size(), [](uint8_t b) { return b == kCanary; });
    EXPECT_TRUE(guardsIntact) << "wrote outside the " << n << " samples";
    // In place: the destination is the source buffer itself.
    uint8_t* ip = inplace.data() + io;
    std::memcpy(ip, s, n * sb);
    fn(ip, ip, LONG(n), gain);

    for (size_t i = 0; i < n; ++i) {
      const uint8_t* e = expect.data() + i * db;
      for (const uint8_t* got : {d + i * db, ip + i * db}) {
        if (std::memcmp(got, e, db) != 0) {
          ADD_FAILURE() << (got == d + i * db ? "out of place" : "in place") << ", sample " << i << " of " << n
                        << ", gain " << gain << " (" << std::hexfloat << gain << std::defaultfloat << "): source "
                        << Hex(s + i * sb, sb) << " gives " << Hex(got, db) << ", expected " << Hex(e, db);
          ++failures;
          i = n;
          break;
        }
      }
    }
    done += n;
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, CopyKernelTest, ::testing::ValuesIn(AllPairs()), PairName);
INSTANTIATE_TEST_SUITE_P(Variants, CopyKernelTest, ::testing::ValuesIn(VariantPairs()), PairName);

// The variants agree with the plain kernel for every alignment of both buffers and every short
// count, where the packed paths split into head, body and tail: the hand-written forms at every
// offset, the vectorised forms of every pair (which do not look at the alignment) at a few.
TEST(CopyVariants, EveryAlignmentAndShortCount) {
  const std::pair<int, int> hand[] = {{17, 32}, {32, 17}, {32, 33}, {33, 32}, {18, 32}};
  Samples rnd(7);
  for (int dt : kTypes) {
    for (int st : kTypes) {
      if (!HasKernel(dt, st)) continue;
      const bool isHand = std::find(std::begin(hand), std::end(hand), std::make_pair(dt, st)) != std::end(hand);
      const int offsets = isHand ? 16 : 3, counts = isHand ? 70 : 40;
      const QkAudioCopyFn plain = KernelAt(kPlain, dt, st);
      for (int level : {kSse2, kSse4, kFull}) {
        const QkAudioCopyFn fn = KernelAt(level, dt, st);
        if (fn == plain) continue;
        const int db = Bytes(dt), sb = Bytes(st);
        std::vector<uint8_t> src(80 * sb + 32), a(80 * db + 32), b(80 * db + 32);
        for (float gain : {1.0f, 0.7f}) {
          for (int n = 0; n <= counts; ++n) {
            for (int so = 0; so < offsets; ++so) {
              for (int dofs = 0; dofs < offsets; dofs += isHand ? 3 : 1) {
                rnd.Fill(st, src.data() + so, n);
                std::fill(a.begin(), a.end(), kCanary);
                std::fill(b.begin(), b.end(), kCanary);
                plain(a.data() + dofs, src.data() + so, n, gain);
                fn(b.data() + dofs, src.data() + so, n, gain);
                ASSERT_EQ(a, b) << "pair " << dt << "<-" << st << " at " << LevelName(level) << ", count " << n
                                << ", offsets " << so << "/" << dofs << ", gain " << gain;
              }
            }
          }
        }
      }
    }
  }
}

// The result for samples that are not a number is left open by the rule, but the vectorised forms
// give the plain kernel's result for them too (NaNs with payloads, under gains and at gain 1.0),
// except singles at gain 1.0 into a 32-bit word (19, 66 and 48), which give 0x80000000.
TEST(CopyVariants, NotANumberAsThePlainKernel) {
  const std::pair<int, int> hand[] = {{17, 32}, {32, 17}, {32, 33}, {33, 32}, {18, 32}};
  const uint32_t singles[] = {0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0x7FC00007u, 0xFFFFFFFFu, 0x7FA00005u};
  const uint64_t doubles[] = {0x7FF8000000000000ull, 0xFFF8000000000000ull, 0x7FF0000000000001ull,
                              0x7FF80000DEADBEEFull, 0xFFFFFFFFFFFFFFFFull};
  for (int st : {32, 33}) {
    std::vector<uint8_t> src;
    for (int rep = 0; rep < 7; ++rep) {
      if (st == 32)
        for (uint32_t b : singles) src.insert(src.end(), reinterpret_cast<const uint8_t*>(&b), reinterpret_cast<const uint8_t*>(&b) + 4);
      else
        for (uint64_t b : doubles) src.insert(src.end(), reinterpret_cast<const uint8_t*>(&b), reinterpret_cast<const uint8_t*>(&b) + 8);
    }
    const LONG n = LONG(src.size() / Bytes(st));
    for (int dt : kTypes) {
      if (!HasKernel(dt, st) || std::find(std::begin(hand), std::end(hand), std::make_pair(dt, st)) != std::end(hand))
        continue;
      const QkAudioCopyFn plain = KernelAt(kPlain, dt, st);
      for (int level : {kSse2, kSse4, kFull}) {
        const QkAudioCopyFn fn = KernelAt(level, dt, st);
        for (float gain : {1.0f, 0.5f}) {
          if (st == 32 && gain == 1.0f && (dt == 19 || dt == 66 || dt == 48)) continue;
          std::vector<uint8_t> a(size_t(n) * Bytes(dt)), b(a.size());
          plain(a.data(), src.data(), n, gain);
          fn(b.data(), src.data(), n, gain);
          ASSERT_EQ(a, b) << dt << "<-" << st << " at " << LevelName(level) << ", gain " << gain;
        }
      }
    }
  }
}
