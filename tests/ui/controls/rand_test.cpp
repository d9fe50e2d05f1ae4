// The shift-register generator: seeding, stepping, and its stream against GSL's R250.
#include "ui/controls/qkrand.h"

#include <gsl/gsl_rng.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

struct RandDeleter {
  void operator()(tQKRAND* r) const { QkRand_Free(r); }
};
using RandPtr = std::unique_ptr<tQKRAND, RandDeleter>;

TEST(CrtRand, DrawsTheRuntimeSequenceOfFifteenBits) {
  qk::CrtSrand(1);
  for (int expected : {41, 18467, 6334, 26500, 19169}) EXPECT_EQ(qk::CrtRand(), expected);
}

TEST(Rand, SeedingFillsTheRegisterAndMovesTheRuntimeGeneratorOn) {
  RandPtr a(QkRand_Create(77)), b(QkRand_Create(77));
  ASSERT_TRUE(a && b);
  const int afterSeed = qk::CrtRand();
  qk::CrtSrand(77);
  for (int i = 0; i < 750; ++i) qk::CrtRand();
  EXPECT_EQ(afterSeed, qk::CrtRand());

  EXPECT_EQ(a->index, 0);
  EXPECT_EQ(a->lagIndex, 103);
  for (int k = 0; k < 250; ++k) ASSERT_EQ(a->successor[k], (k + 1) % 250) << k;
  // Word 249 takes the first three draws.
  qk::CrtSrand(77);
  const DWORD x = (DWORD)qk::CrtRand(), y = (DWORD)qk::CrtRand(), z = (DWORD)qk::CrtRand();
  EXPECT_EQ(a->words[249], (x << 2) + (y << 17) + z);
  // The triangular words: 3 + 7t has bit 31 - t set and every higher bit clear.
  EXPECT_EQ(a->words[3] >> 31, 1u);
  EXPECT_EQ(a->words[10] >> 30, 1u);
  EXPECT_EQ(a->words[220], 1u);
  EXPECT_EQ(std::memcmp(a.get(), b.get(), sizeof(tQKRAND)), 0);
  // A second seeding with the same seed restarts the stream.
  const DWORD first = QkRand_Next(a.get());
  for (int i = 0; i < 500; ++i) QkRand_Next(a.get());
  QkRand_Seed(a.get(), 77);
  EXPECT_EQ(QkRand_Next(a.get()), first);
  QkRand_Free(nullptr);
}

TEST(Rand, StepsCombineTheWordsWithLag103) {
  RandPtr r(QkRand_Create(5));
  ASSERT_TRUE(r);
  const DWORD expected = r->words[0] ^ r->words[103];
  EXPECT_EQ(QkRand_Next(r.get()), expected);
  EXPECT_EQ(r->words[0], expected);
  EXPECT_EQ(r->index, 1);
  EXPECT_EQ(r->lagIndex, 104);
  for (int i = 1; i < 147; ++i) QkRand_Next(r.get());
  EXPECT_EQ(r->index, 147);
  EXPECT_EQ(r->lagIndex, 0);

  // The unit-interval form keeps the low 16 bits only.
  r->index = 0;
  r->lagIndex = 103;
  r->words[0] = 0x12340000;
  r->words[103] = 0;
  EXPECT_EQ(QkRand_NextDouble(r.get()), 0.0);
  r->words[1] = 0xFFFFFFFF;
  r->words[104] = 0;
  EXPECT_EQ(QkRand_NextDouble(r.get()), 65535.0 / 65536.0);
}

// GSL's R250 state: the position of the next word and the 250 words.
struct GslR250State {
  int i;
  unsigned long x[250];
};

TEST(Rand, StreamEqualsGslR250FromTheSameRegister) {
  RandPtr r(QkRand_Create(20260101));
  ASSERT_TRUE(r);
  gsl_rng* g = gsl_rng_alloc(gsl_rng_r250);
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(gsl_rng_size(g), sizeof(GslR250State));
  auto* s = static_cast<GslR250State*>(gsl_rng_state(g));
  s->i = 0;
  for (int k = 0; k < 250; ++k) s->x[k] = r->words[k];
  int mismatches = 0;
  for (int n = 0; n < 1000000 && mismatches < 5; ++n) {
    const unsigned long want = gsl_rng_get(g);
    const DWORD got = QkRand_Next(r.get());
    if (got != want) {
      ADD_FAILURE() << "step " << n << ": " << got << " != " << want;
      ++mismatches;
    }
  }
  gsl_rng_free(g);
}

}  // namespace
