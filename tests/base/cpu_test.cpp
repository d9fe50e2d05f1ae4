// Processor features: detection against the kernel's own view of the processor, the allowed
// mask, the forced class and the control word.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/qkcpu.h"

namespace {

std::set<std::string> CpuInfoFlags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) == 0) {
      std::istringstream words(line.substr(line.find(':') + 1));
      std::set<std::string> flags;
      for (std::string w; words >> w;) flags.insert(w);
      return flags;
    }
  }
  return {};
}

// Restores the process-wide allowed mask and forced class after a test changed them.
class CpuMaskTest : public ::testing::Test {
 protected:
  void TearDown() override {
    QkAllowCPUSupport(0xFFFFFFFFu);
    // The forced class comes back to 0 only through the class of an empty allowed mask.
    QkDisallowCPUSupport(0xFFFFFFFFu);
    QkSetCPUClassBySupport();
    QkAllowCPUSupport(0xFFFFFFFFu);
  }
};

}  // namespace

TEST(Cpu, SupportMatchesTheKernelsFlags) {
  const std::set<std::string> f = CpuInfoFlags();
  if (f.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags";
  auto has = [&](const char* n) { return f.count(n) != 0; };

  DWORD expect = 0;
  if (has("tsc")) expect |= QKCPU_TSC;
  if (has("cmov")) expect |= QKCPU_CMOV;
  if (has("cmov") && has("fpu")) expect |= QKCPU_FPU;
  if (has("mmx")) expect |= QKCPU_MMX;
  if (has("sse")) expect |= QKCPU_SSE | QKCPU_DAZ;
  const std::pair<const char*, DWORD> sse[] = {
      {"sse2", QKCPU_SSE2}, {"pni", QKCPU_SSE3}, {"ssse3", QKCPU_SSSE3}, {"sse4_1", QKCPU_SSE41}, {"sse4_2", QKCPU_SSE42}};
  for (auto& [name, bit] : sse)
    if (has("sse") && has(name)) expect |= bit;
  DWORD cls = 0;
  if (has("cmov") && has("fpu")) {
    cls = 3;
    if (has("mmx")) {
      cls = 4;
      if (has("sse")) cls = has("sse2") ? 6 : 5;
    }
  }
  EXPECT_EQ(QkGetCPUSupport(0), expect | cls);
  EXPECT_EQ(QkGetCPUSupport(QKCPU_CLASS_MASK), cls);
  EXPECT_EQ(QkGetCPUSupport(QKCPU_AVX), 0u) << "AVX is never part of the support";
  EXPECT_EQ(QkGetCPUHardwareSupport(QKCPU_AVX), has("avx") ? QKCPU_AVX : 0u);
  EXPECT_EQ(QkGetCPUHardwareSupport(0) & ~QKCPU_AVX, expect) << "the processor bits carry no class";
  EXPECT_EQ(QkGetOSSupport(QKCPU_MMX | QKCPU_CMOV | QKCPU_AVX), has("mmx") ? QKCPU_MMX : 0u);
  EXPECT_GE(QkGetProcessorCount(), 1u);
}

TEST(Cpu, DetectionLeavesTheControlWordAlone) {
  const unsigned saved = _mm_getcsr();
  // Round toward zero, flush-to-zero and denormals-are-zero off: a reset or an added bit shows.
  const unsigned odd = (saved & ~0x8040u) | 0x6000u;
  _mm_setcsr(odd);
  const QkCPUDetection d = qkcpu::Examine();
  const unsigned after = _mm_getcsr();
  _mm_setcsr(saved);
  EXPECT_EQ(after, odd);
  EXPECT_EQ(d.combined, QkGetCPUSupport(0));
  EXPECT_EQ(QkDetectCPUSupport(), QkGetCPUSupport(0));
}

TEST_F(CpuMaskTest, AllowedMaskAndForcedClass) {
  const DWORD full = QkGetCPUSupport(0);
  ASSERT_EQ(full & QKCPU_SSE2, QKCPU_SSE2) << "x86-64 always has SSE2";
  EXPECT_EQ(QkGetCPUSupport(QKCPU_SSE2), QKCPU_SSE2);
  EXPECT_EQ(QkGetCPUSupport(QKCPU_SSE2 | QKCPU_SSE) & ~(QKCPU_SSE2 | QKCPU_SSE), 0u);

  EXPECT_EQ(QkDisallowCPUSupport(QKCPU_SSE2), 1);
  EXPECT_EQ(QkGetCPUSupport(QKCPU_SSE2), 0u);
  EXPECT_EQ(QkGetCPUHardwareSupport(QKCPU_SSE2), 0u) << "the allowed mask narrows the processor bits too";
  EXPECT_EQ(QkGetOSSupport(QKCPU_SSE2), QKCPU_SSE2) << "but not the OS bits";
  EXPECT_EQ(QkAllowCPUSupport(QKCPU_SSE2), 1);
  EXPECT_EQ(QkGetCPUSupport(0), full);

  EXPECT_EQ(QkOnlyAllowCPUSupport(0x1000), 0);
  EXPECT_EQ(QkGetCPUSupport(0), full);
  EXPECT_EQ(QkOnlyAllowCPUSupport(QKCPU_MMX | QKCPU_SSE), 1);
  EXPECT_EQ(QkGetCPUSupport(0) & QKCPU_INSTRUCTION_SETS, QKCPU_MMX | QKCPU_SSE);
  EXPECT_EQ(QkGetCPUSupport(0) & ~QKCPU_INSTRUCTION_SETS, full & ~QKCPU_INSTRUCTION_SETS)
      << "bits outside 0xFF0 stay allowed";

  // The forced class follows the allowed bits, not the processor.
  EXPECT_EQ(QkSetCPUClassBySupport(), 1);
  EXPECT_EQ(QkGetCPUSupport(0) & QKCPU_CLASS_MASK, QKCPU_CLASS_SSE);
  EXPECT_EQ(QkGetCPUSupport(QKCPU_MMX), QKCPU_MMX | QKCPU_CLASS_SSE) << "the forced class is always added";
  QkOnlyAllowCPUSupport(0);
  QkSetCPUClassBySupport();
  EXPECT_EQ(QkGetCPUSupport(0) & QKCPU_CLASS_MASK, 0u);
  QkOnlyAllowCPUSupport(QKCPU_INSTRUCTION_SETS);
  QkSetCPUClassBySupport();
  EXPECT_EQ(QkGetCPUSupport(0) & QKCPU_CLASS_MASK, QKCPU_CLASS_SSE2);
}

namespace {
// The level of the kernels with everything allowed, from /proc/cpuinfo.
int TopVectorLevel(const std::set<std::string>& f) {
  return f.count("avx2") && f.count("avx") ? (f.count("avx512f") ? 3 : 2) : 1;
}
// The level the kernels should see under the allowed mask now.
int ExpectedVectorLevel(const std::set<std::string>& f) {
  const DWORD allSse = QKCPU_SSE | QKCPU_SSE2 | QKCPU_SSE3 | QKCPU_SSSE3 | QKCPU_SSE41 | QKCPU_SSE42;
  if ((QkGetCPUSupport(allSse) & allSse) == allSse && QkGetCPUHardwareSupport(QKCPU_AVX)) return TopVectorLevel(f);
  return QkGetCPUSupport(QKCPU_SSE2) ? 1 : 0;
}
}  // namespace

// Every way of changing the allowed mask changes the level the kernels read.
TEST_F(CpuMaskTest, VectorLevelFollowsTheAllowedMask) {
  const std::set<std::string> f = CpuInfoFlags();
  if (f.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags";
  const int top = TopVectorLevel(f);
  const struct {
    const char* what;
    void (*change)();
    int level;
  } steps[] = {
      {"everything allowed", [] { QkAllowCPUSupport(0xFFFFFFFFu); }, top},
      {"AVX taken away", [] { QkDisallowCPUSupport(QKCPU_AVX); }, 1},
      {"AVX given back", [] { QkAllowCPUSupport(QKCPU_AVX); }, top},
      // AVX-512 has a bit of the allowed mask alone, which the instruction-set bits leave as it is.
      {"AVX-512 taken away", [] { QkDisallowCPUSupport(QKCPU_AVX512); }, top == 3 ? 2 : top},
      {"every set allowed, AVX-512 not", [] { QkOnlyAllowCPUSupport(QKCPU_INSTRUCTION_SETS); }, top == 3 ? 2 : top},
      {"AVX-512 given back", [] { QkAllowCPUSupport(QKCPU_AVX512); }, top},
      {"SSE4.2 taken away", [] { QkDisallowCPUSupport(QKCPU_SSE42); }, 1},
      {"only MMX and SSE", [] { QkOnlyAllowCPUSupport(QKCPU_MMX | QKCPU_SSE); }, 0},
      {"only SSE2", [] { QkOnlyAllowCPUSupport(QKCPU_SSE2); }, 1},
      {"the class forced", [] { QkSetCPUClassBySupport(); }, 1},
      {"every set allowed", [] { QkOnlyAllowCPUSupport(QKCPU_INSTRUCTION_SETS); }, top},
  };
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(qkcpu::VectorLevel(), step.level) << step.what;
  }
}

// Two threads changing the mask at the same moment leave the level of the mask they leave, and a
// reader meanwhile only ever sees the level of one of the two masks.
TEST_F(CpuMaskTest, VectorLevelUnderConcurrentChanges) {
  const std::set<std::string> f = CpuInfoFlags();
  if (f.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags";
  const int top = TopVectorLevel(f);
  std::atomic<bool> stray{false}, done{false};
  std::thread reader([&] {
    while (!done) {
      const int l = qkcpu::VectorLevel();
      if (l != 0 && l != top) stray = true;
    }
  });
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> ready{0};
    auto change = [&ready](bool allow) {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      if (allow)
        QkAllowCPUSupport(QKCPU_SSE2 | QKCPU_AVX);
      else
        QkDisallowCPUSupport(QKCPU_SSE2 | QKCPU_AVX);
    };
    std::thread a(change, true), b(change, false);
    a.join();
    b.join();
    ASSERT_EQ(qkcpu::VectorLevel(), ExpectedVectorLevel(f)) << "round " << round;
  }
  done = true;
  reader.join();
  EXPECT_FALSE(stray);
}

TEST(Cpu, FourCCToString) {
  struct Case {
    DWORD value;
    std::u16string text;
  } cases[] = {
      {0x316E7449u, u"Itn1"},  // bytes I, n, t, 1 from lowest to highest
      {0x31740A49u, u"I"},     // a line feed ends the text
      {0x7F202020u, u"   "},   // 127 is outside the printable range
      {0u, u""},
  };
  for (const Case& c : cases) {
    WCHAR buf[6] = {u'x', u'x', u'x', u'x', u'x', u'x'};
    QkFourCCToStringCPU(c.value, buf);
    EXPECT_EQ(std::u16string(buf), c.text) << std::hex << c.value;
    EXPECT_EQ(buf[4], u'\0');
    EXPECT_EQ(buf[5], u'x') << "writes five characters only";
  }
}
