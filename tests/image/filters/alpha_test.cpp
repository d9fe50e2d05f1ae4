// The alpha operations: single-pixel results of every operation on 8-bit and float pixels, full
// weights reaching their target exactly, matte removal with and without a transfer curve, the mode
// dispatcher, clipping, in-place use and the result codes.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

#include "image/core/bitmap/qkgamma.h"
#include "image/filters/qkdibalpha.h"

namespace {

using AlphaPx = std::array<int, 4>;  // B, G, R, A bytes
using AlphaPxF = std::array<float, 4>;

// One-pixel rectangle, right and bottom exclusive, shared by the four helpers below. With a single
// row the stride never steps to another line, so the operations can be given the pixel size as
// stride.
const RECT kAlphaOne = {0, 0, 1, 1};

// One 8-bit pixel through a single-operand operation.
AlphaPx AlphaSingle(AlphaPx in, const std::function<HRESULT(void*, const RECT*)>& op) {
  // The tables hold ints, so a failed comparison prints numbers instead of characters; the values
  // are narrowed to bytes only for the call.
  BYTE p[4] = {BYTE(in[0]), BYTE(in[1]), BYTE(in[2]), BYTE(in[3])};
  // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions that
  // return void.
  EXPECT_EQ(op(p, &kAlphaOne), S_OK);
  return {p[0], p[1], p[2], p[3]};
}
// The pixel is taken by value, so the operation edits this copy and the table entry stays as it
// was.
AlphaPxF AlphaSingleF(AlphaPxF in, const std::function<HRESULT(void*, const RECT*)>& op) {
  EXPECT_EQ(op(in.data(), &kAlphaOne), S_OK);
  return in;
}

using AlphaPairOp = std::function<HRESULT(void* d, const RECT* db, const void* s, const RECT* sb, INT32 px)>;
// The operation writes its result into d. Source and destination are separate arrays here; the
// shared-buffer case has its own test further down.
AlphaPx AlphaPair(AlphaPx dst, AlphaPx src, const AlphaPairOp& op) {
  BYTE d[4] = {BYTE(dst[0]), BYTE(dst[1]), BYTE(dst[2]), BYTE(dst[3])};
  const BYTE s[4] = {BYTE(src[0]), BYTE(src[1]), BYTE(src[2]), BYTE(src[3])};
  EXPECT_EQ(op(d, &kAlphaOne, s, &kAlphaOne, 4), S_OK);
  return {d[0], d[1], d[2], d[3]};
}
// The pixel size is 16 because a float pixel is four 4-byte channels.
AlphaPxF AlphaPairF(AlphaPxF dst, AlphaPxF src, const AlphaPairOp& op) {
  EXPECT_EQ(op(dst.data(), &kAlphaOne, src.data(), &kAlphaOne, 16), S_OK);
  return dst;
}

// Each case runs one pixel through one operation. Premultiplying truncates: 254 * 128 / 255 =
// 127.498 gives 127, and 1 * 128 / 255 = 0.50 gives 0. Patching only limits colours to alpha, so
// at alpha 100 a 200 becomes 100 and a 50 stays.
TEST(DibAlpha, SingleOperandEightBit) {
  // Colour fractions in B, G, R order, then the blend weight. At full weight 0.5 * 255 = 127.5
  // ends as 127, and the pixel's own alpha of 9 is kept.
  const double tint[4] = {1.0, 0.0, 0.5, 1.0};
  // The expected 126 and 101 match a weight of 127 in 256 with truncation: 255 * 127 / 256 = 126,
  // and 200 - 200 * 127 / 256 = 200 - 99 = 101.
  const double halfTint[4] = {1.0, 0.0, 0.5, 0.5};
  const float white[3] = {1, 1, 1};
  // Black has nothing to subtract, so it must give the same result as a null matte: only the limit
  // to alpha acts, taking 200 down to 100 at alpha 100.
  const float black[3] = {0, 0, 0};
  // Worked for the half-alpha case: 127 - 127 + 63 = 63, 255 - 127 + 63 = 191 limited to the alpha
  // of 128, and 0 - 127 + 63 = -64 limited to 0.
  const float grey[3] = {0.5f, 0.5f, 0.5f};
  // For desaturation the last argument picks the grey: 0 takes the mean, (10 + 20 + 42) / 3 = 24,
  // while 1 and 7 take the middle of the smallest and largest channel, (10 + 40) / 2 = 25. In
  // bytes that grey is then limited to alpha, so 130 becomes 40 at alpha 40.
  const struct {
    const char* what;
    std::function<HRESULT(void*, const RECT*)> op;
    AlphaPx in, want;
  } cases[] = {
      {"premultiply", [](void* b, const RECT* r) { return QkDibPremultiply(b, r, 4, nullptr, 4); },
       {200, 100, 50, 128}, {100, 50, 25, 128}},
      {"premultiply, truncating", [](void* b, const RECT* r) { return QkDibPremultiply(b, r, 4, nullptr, 4); },
       {254, 255, 1, 128}, {127, 128, 0, 128}},
      {"premultiply opaque", [](void* b, const RECT* r) { return QkDibPremultiply(b, r, 4, nullptr, 4); },
       {200, 100, 50, 255}, {200, 100, 50, 255}},
      {"premultiply transparent", [](void* b, const RECT* r) { return QkDibPremultiply(b, r, 4, nullptr, 4); },
       {200, 100, 50, 0}, {0, 0, 0, 0}},
      {"patch", [](void* b, const RECT* r) { return QkDibPatchPreMultiplied(b, r, 4, nullptr, 4); },
       {200, 50, 100, 100}, {100, 50, 100, 100}},
      {"average limited to alpha", [](void* b, const RECT* r) { return QkDibDesaturate(b, r, 4, nullptr, 4, 0); },
       {10, 20, 40, 16}, {16, 16, 16, 16}},
      {"average truncates", [](void* b, const RECT* r) { return QkDibDesaturate(b, r, 4, nullptr, 4, 0); },
       {10, 20, 42, 255}, {24, 24, 24, 255}},
      {"lightness", [](void* b, const RECT* r) { return QkDibDesaturate(b, r, 4, nullptr, 4, 1); },
       {10, 20, 40, 255}, {25, 25, 25, 255}},
      // The alpha is not carried through the HSL round trip, where 33 would come back as 32.
      {"lightness keeps alpha", [](void* b, const RECT* r) { return QkDibDesaturate(b, r, 4, nullptr, 4, 7); },
       {10, 20, 40, 33}, {25, 25, 25, 33}},
      {"lightness limited to alpha", [](void* b, const RECT* r) { return QkDibDesaturate(b, r, 4, nullptr, 4, 1); },
       {100, 200, 60, 40}, {40, 40, 40, 40}},
      {"full tint", [&](void* b, const RECT* r) { return QkDibBlendWithColor(b, r, 4, nullptr, 4, tint); },
       {0, 200, 0, 9}, {255, 0, 127, 9}},
      {"half tint", [&](void* b, const RECT* r) { return QkDibBlendWithColor(b, r, 4, nullptr, 4, halfTint); },
       {0, 200, 127, 9}, {126, 101, 127, 9}},
      {"no matte", [](void* b, const RECT* r) { return QkDibPrepAlphaImage(b, r, 4, nullptr, 0, nullptr, 4, 0, 0); },
       {200, 50, 30, 100}, {100, 50, 30, 100}},
      {"black matte is none",
       [&](void* b, const RECT* r) { return QkDibPrepAlphaImage(b, r, 4, nullptr, 0, black, 4, 0, 0); },
       {200, 50, 30, 100}, {100, 50, 30, 100}},
      // Opaque white over white is the pixel itself.
      {"white matte, opaque",
       [&](void* b, const RECT* r) { return QkDibPrepAlphaImage(b, r, 4, nullptr, 0, white, 4, 0, 0); },
       {255, 255, 255, 255}, {255, 255, 255, 255}},
      // P = C - c + A c: a matte of 127 at alpha 128 (128 of 256) takes 127 - 63 off, and the
      // result is limited to 0..alpha.
      {"grey matte, half alpha",
       [&](void* b, const RECT* r) { return QkDibPrepAlphaImage(b, r, 4, nullptr, 0, grey, 4, 0, 0); },
       {127, 255, 0, 128}, {63, 128, 0, 128}},
  };
  // The case name is attached to the failure, since the values alone do not tell which operation
  // went wrong.
  for (const auto& c : cases) EXPECT_EQ(AlphaSingle(c.in, c.op), c.want) << c.what;
}

TEST(DibAlpha, PremultiplyTruncatesEveryProductOfColourAndAlpha) {
  // Every colour against every alpha, four pixels at a time where the processor allows, and a
  // row length that leaves single pixels at its end.
  const LONG w = 259, h = 256;
  // 259 is 4 * 64 + 3, so each row ends in three pixels that do not fill a group of four.
  std::vector<BYTE> px(size_t(w) * h * 4);
  for (LONG y = 0; y < h; ++y)
    for (LONG x = 0; x < w; ++x) {
      BYTE* p = &px[(size_t(y) * w + x) * 4];
      // The cast wraps x at 256, so a row holds all 256 values in this channel and the last three
      // columns repeat 0, 1 and 2.
      p[0] = BYTE(x);
      p[1] = BYTE(255 - x);
      // 7 is odd, so x * 7 + y also runs through all 256 byte values within a row, but in an order
      // unlike its neighbours. A mix-up between channels therefore shows.
      p[2] = BYTE(x * 7 + y);
      // Alpha is constant along a row and takes each value once over the 256 rows, which pairs it
      // with each colour value.
      p[3] = BYTE(y);
    }
  // The call below works in place, so the expected products need this copy of the input.
  const auto in = px;
  const RECT bounds = {0, 0, w, h};
  ASSERT_EQ(QkDibPremultiply(px.data(), &bounds, w * 4, nullptr, 4), S_OK);
  for (size_t i = 0; i < px.size(); i += 4) {
    // The product is formed in int, at most 255 * 255 = 65025, and the integer division truncates.
    // ASSERT stops at the first wrong pixel instead of reporting thousands; the message gives
    // pixel index and channel.
    for (int k = 0; k < 3; ++k) ASSERT_EQ(px[i + k], in[i + k] * in[i + 3] / 255) << i / 4 << "/" << k;
    ASSERT_EQ(px[i + 3], in[i + 3]);
  }
}

// The inputs are sums of powers of two, so the results are exact and can be compared for equality.
// Unlike bytes, float colours are not held to alpha: 2.0 at alpha 0.5 premultiplies to 1.0, and a
// grey of 0.5 survives an alpha of 0.
TEST(DibAlpha, SingleOperandFloat) {
  // The colour is limited to 0..1 before blending, so 2.0 acts as 1 and -1.0 as 0. With weight
  // 0.25 the channels become 0 + 0.25 = 0.25 twice, and 1 - 0.25 = 0.75.
  const double tint[4] = {1.0, 2.0, -1.0, 0.25};
  // At alpha 0.5 this matte takes off 0.5 - 0.25 = 0.25: 0.75 gives 0.5, 0.25 gives 0, and 1.5
  // gives 1.25, which stays above alpha.
  const float grey[3] = {0.5f, 0.5f, 0.5f};
  const struct {
    const char* what;
    std::function<HRESULT(void*, const RECT*)> op;
    AlphaPxF in, want;
  } cases[] = {
      {"premultiply", [](void* b, const RECT* r) { return QkDibPremultiply(b, r, 16, nullptr, 16); },
       {0.5f, 0.25f, 2.0f, 0.5f}, {0.25f, 0.125f, 1.0f, 0.5f}},
      {"any size but 4 is float", [](void* b, const RECT* r) { return QkDibPremultiply(b, r, 16, nullptr, 12); },
       {0.5f, 0.25f, 2.0f, 0.5f}, {0.25f, 0.125f, 1.0f, 0.5f}},
      {"patch", [](void* b, const RECT* r) { return QkDibPatchPreMultiplied(b, r, 16, nullptr, 16); },
       {0.75f, 0.25f, 0.5f, 0.5f}, {0.5f, 0.25f, 0.5f, 0.5f}},
      {"average, not limited", [](void* b, const RECT* r) { return QkDibDesaturate(b, r, 16, nullptr, 16, 0); },
       {0.25f, 0.5f, 0.75f, 0.0f}, {0.5f, 0.5f, 0.5f, 0.0f}},
      {"lightness, not limited", [](void* b, const RECT* r) { return QkDibDesaturate(b, r, 16, nullptr, 16, 1); },
       {0.25f, 0.5f, 1.0f, 0.0f}, {0.625f, 0.625f, 0.625f, 0.0f}},
      {"tint clamps its colour", [&](void* b, const RECT* r) { return QkDibBlendWithColor(b, r, 16, nullptr, 16, tint); },
       {0.0f, 0.0f, 1.0f, 0.5f}, {0.25f, 0.25f, 0.75f, 0.5f}},
      {"matte without a curve",
       [&](void* b, const RECT* r) { return QkDibPrepAlphaImage(b, r, 16, nullptr, 0, grey, 16, 2.2, 2.2); },
       {0.75f, 0.25f, 1.5f, 0.5f}, {0.5f, 0.0f, 1.25f, 0.5f}},
      {"matte on other pixel sizes changes nothing",
       [&](void* b, const RECT* r) { return QkDibPrepAlphaImage(b, r, 16, nullptr, 0, grey, 8, 1.0, 2.0); },
       {0.75f, 0.25f, 1.5f, 0.5f}, {0.75f, 0.25f, 1.5f, 0.5f}},
  };
  for (const auto& c : cases) EXPECT_EQ(AlphaSingleF(c.in, c.op), c.want) << c.what;
}

TEST(DibAlpha, MatteRemovalThroughTheGammaCurves) {
  // The work is done in the curve of second / first, the result taken back through its inverse.
  const float matte[3] = {0.25f, 0.5f, 0.0f};
  const double first = 1.0, second = 2.2;
  // f leads into the working curve and g back out of it; they are initialised with the same two
  // gammas in opposite order.
  QkGammaCurve f, g;
  QkGammaCurve_ConstructDefault(&f);
  QkGammaCurve_ConstructDefault(&g);
  // The expected values below are computed with f, so a failed initialisation has to end the test
  // here.
  ASSERT_EQ(QkGammaCurve_InitFromGammas(&f, second, first), 1);
  QkGammaCurve_InitFromGammas(&g, first, second);

  // Two partly transparent pixels follow the formula. The last two share one colour and differ
  // only in alpha, 0 and 1, the two ends that have fixed results.
  std::vector<AlphaPxF> px = {{0.3f, 0.7f, 0.9f, 0.4f}, {0.9f, 0.6f, 0.1f, 0.8f},
                              {0.3f, 0.7f, 0.9f, 0.0f}, {0.3f, 0.7f, 0.9f, 1.0f}};
  const auto in = px;
  const RECT bounds = {0, 0, 4, 1};
  // Here the fifth argument is 1 and the gammas differ, unlike the matte cases above, which pass
  // 0. The stride is 4 pixels * 16 bytes = 64.
  ASSERT_EQ(QkDibPrepAlphaImage(px.data(), &bounds, 64, nullptr, 1, matte, 16, first, second), S_OK);
  for (int i = 0; i < 2; ++i) {
    // Alpha goes through the curve too before it weights the matte.
    const float fa = QkGammaCurve_Eval(&f, in[i][3]);
    for (int k = 0; k < 3; ++k) {
      // The matte itself is used as given, without the curve. For the third channel it is 0, so
      // the expression shrinks to g(f(C)), a plain round trip.
      const float want = QkGammaCurve_Eval(&g, QkGammaCurve_Eval(&f, in[i][k]) - matte[k] + matte[k] * fa);
      // Values that pass through two curve evaluations are compared with a tolerance, not bit for
      // bit.
      EXPECT_NEAR(px[i][k], want, 2e-3) << i << "/" << k;
    }
    EXPECT_EQ(px[i][3], in[i][3]);
  }
  EXPECT_EQ(px[2], (AlphaPxF{0, 0, 0, 0})) << "transparent pixels become black";
  // Compared exactly: an opaque pixel must come back without even the small error of a round trip
  // through the curves.
  EXPECT_EQ(px[3], in[3]) << "opaque pixels stay";
}

TEST(DibAlpha, PrepAlphaDispatchesByMode) {
  const float grey[3] = {0.5f, 0.5f, 0.5f};
  std::vector<AlphaPxF> px(6, AlphaPxF{0.75f, 0.25f, 0.5f, 0.5f});
  // Columns 1 and 2 of both rows, leaving column 0 as the untouched control.
  const RECT rect = {1, 0, 3, 2};
  // Mode 0 makes the pixels opaque, alpha 1.0 for floats, and leaves their colours alone.
  ASSERT_EQ(QkDibPrepAlpha(px.data(), 3, 2, 48, &rect, 0, nullptr, 16, 0, 0), S_OK);
  for (int i = 0; i < 6; ++i) {
    // The row is 3 pixels wide, so i % 3 is the column.
    const bool inside = i % 3 != 0;
    EXPECT_EQ(px[i], (AlphaPxF{0.75f, 0.25f, 0.5f, inside ? 1.0f : 0.5f})) << i;
  }

  const auto before = px;
  // Values on either side of the accepted modes must be refused without writing to the bitmap,
  // even though a matte is supplied.
  for (INT32 mode : {-2, 4, 1000}) {
    EXPECT_EQ(QkDibPrepAlpha(px.data(), 3, 2, 48, nullptr, mode, grey, 16, 0, 0), E_NOTIMPL) << mode;
    EXPECT_EQ(px, before);
  }

  BYTE b[4] = {200, 100, 50, 128};
  // Mode 1 premultiplies: 200 * 128 / 255 = 100. A null rectangle covers the whole bitmap.
  EXPECT_EQ(QkDibPrepAlpha(b, 1, 1, 4, nullptr, 1, nullptr, 4, 0, 0), S_OK);
  EXPECT_EQ(b[0], 100);
  // Mode -1 also sets alpha to opaque, 255 in bytes. It runs on the pixel left by the previous
  // call.
  EXPECT_EQ(QkDibPrepAlpha(b, 1, 1, 4, nullptr, -1, nullptr, 4, 0, 0), S_OK);
  EXPECT_EQ(b[3], 255);
  AlphaPxF m = {0.75f, 0.25f, 1.5f, 0.5f};
  // Mode 3 removes the matte, with the same pixel and result as the float matte case without a
  // curve.
  EXPECT_EQ(QkDibPrepAlpha(m.data(), 1, 1, 16, nullptr, 3, grey, 16, 0, 0), S_OK);
  EXPECT_EQ(m, (AlphaPxF{0.5f, 0.0f, 1.25f, 0.5f}));
}

TEST(DibAlpha, PairsEightBit) {
  // The matte given to QkDibOver is made of doubles, whereas matte removal takes floats.
  const double matte[3] = {1.0, 0.0, 0.5};
  auto over = [](void* d, const RECT* db, const void* s, const RECT* sb, INT32 px) {
    return QkDibOver(d, db, px, nullptr, s, sb, px, nullptr, px, nullptr);
  };
  // With a matte the destination alpha stays, 9 in these cases. The half case works out as 255 -
  // 255 + 127 + 0 = 127, then 255 - 0 + 0 + 125 = 380 clamped to 255, then 127 - 127 + 63 + 0 =
  // 63.
  auto overMatte = [&](void* d, const RECT* db, const void* s, const RECT* sb, INT32 px) {
    return QkDibOver(d, db, px, nullptr, s, sb, px, nullptr, px, matte);
  };
  // Under is over with the roles swapped, weighted by the destination's alpha, but the result
  // still lands in the destination. At alpha 128: 255 + (0 - 255) * 128 / 256 = 255 - 127 = 128,
  // and 0 + 255 * 128 / 256 = 127.
  auto under = [](void* d, const RECT* db, const void* s, const RECT* sb, INT32 px) {
    return QkDibUnder(d, db, px, nullptr, s, sb, px, nullptr, px);
  };
  auto absolute = [](double m) {
    // m is captured by value because the inner lambda outlives the call that made it; a reference
    // would dangle by the time the case runs.
    return [m](void* d, const RECT* db, const void* s, const RECT* sb, INT32 px) {
      return QkDibAbsoluteAlphaValueBlend(d, db, px, nullptr, s, sb, px, nullptr, px, m);
    };
  };
  // The weight is multiplied by the source alpha, so a transparent source changes nothing even at
  // 1.0. A half weight is truncated to 127 here, where the absolute blend rounds to 128, hence 255
  // * 127 / 256 = 126 against 127.
  auto relative = [](double m) {
    return [m](void* d, const RECT* db, const void* s, const RECT* sb, INT32 px) {
      return QkDibRelativeAlphaValueBlend(d, db, px, nullptr, s, sb, px, nullptr, px, m);
    };
  };
  // p weights the destination and q the source, and they need not add up to 1. Halves round up, 10
  // * 0.5 + 13 * 0.5 = 11.5 to 12, and sums are held to a byte: 300 becomes 255 and 10 - 20
  // becomes 0.
  auto fade = [](double p, double q) {
    return [p, q](void* d, const RECT* db, const void* s, const RECT* sb, INT32 px) {
      return QkDibWeightedCrossFade(d, db, px, nullptr, p, s, sb, px, nullptr, q, px);
    };
  };
  const struct {
    const char* what;
    AlphaPairOp op;
    // Destination comes first, matching the argument order of the operations.
    AlphaPx dst, src, want;
  } cases[] = {
      {"opaque over replaces", over, {0, 255, 10, 0}, {255, 0, 200, 255}, {255, 0, 200, 255}},
      {"transparent over keeps", over, {0, 255, 10, 7}, {255, 0, 200, 0}, {0, 255, 10, 7}},
      // 128 of 256: (255 - 0) * 128 / 256 = 127 (truncated); (0 - 255) * 128 / 256 = -127 toward zero.
      {"half over, alpha too", over, {0, 255, 10, 0}, {255, 0, 10, 128}, {127, 128, 10, 64}},
      // S - c + c * Sa + D * (1 - Sa), clamped: the source composed over (255, 0, 127).
      {"opaque over with matte", overMatte, {9, 9, 9, 9}, {255, 40, 127, 255}, {255, 40, 127, 9}},
      {"transparent over with matte", overMatte, {100, 100, 100, 9}, {255, 0, 127, 0}, {100, 100, 100, 9}},
      {"half over with matte clamps", overMatte, {0, 250, 0, 9}, {255, 255, 127, 128}, {127, 255, 63, 9}},
      {"under an opaque destination keeps it", under, {1, 2, 3, 255}, {200, 200, 200, 200}, {1, 2, 3, 255}},
      {"under a transparent destination gives the source", under, {1, 2, 3, 0}, {200, 100, 50, 40}, {200, 100, 50, 40}},
      {"under a half destination", under, {0, 255, 0, 128}, {255, 0, 255, 0}, {128, 127, 128, 64}},
      // 0.5 * 255 = 127.5 rounds up to 128: 255 * 128 / 256 = 127.
      {"absolute half", absolute(0.5), {0, 255, 100, 0}, {255, 0, 100, 255}, {127, 128, 100, 127}},
      {"absolute full", absolute(1.0), {0, 255, 100, 0}, {255, 0, 100, 255}, {255, 0, 100, 255}},
      {"absolute none", absolute(0.0), {0, 255, 100, 0}, {255, 0, 100, 255}, {0, 255, 100, 0}},
      {"relative full, opaque source", relative(1.0), {0, 255, 100, 0}, {255, 0, 100, 255}, {255, 0, 100, 255}},
      {"relative full, transparent source", relative(1.0), {0, 255, 100, 7}, {255, 0, 100, 0}, {0, 255, 100, 7}},
      // trunc(0.5 * 255) = 127; 256 * 127 >> 8 = 127.
      {"relative half, opaque source", relative(0.5), {0, 0, 0, 0}, {255, 255, 255, 255}, {126, 126, 126, 126}},
      {"cross-fade saturates", fade(1.0, 1.0), {200, 100, 0, 255}, {100, 100, 0, 255}, {255, 200, 0, 255}},
      {"cross-fade averages, halves up", fade(0.5, 0.5), {10, 0, 255, 1}, {13, 1, 254, 2}, {12, 1, 255, 2}},
      {"cross-fade with a negative weight stays a byte", fade(1.0, -1.0), {10, 200, 0, 0}, {20, 100, 0, 0},
       {0, 100, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(AlphaPair(c.dst, c.src, c.op), c.want) << c.what;
}

TEST(DibAlpha, PairsFloat) {
  const double matte[3] = {0.5, 0.5, 0.5};
  const struct {
    const char* what;
    AlphaPairOp op;
    AlphaPxF dst, src, want;
  } cases[] = {
      {"over", [](void* d, const RECT* db, const void* s, const RECT* sb, INT32 px) {
         // Alpha blends like a colour here; both sides hold 0.5, so it stays 0.5. The 2.0 shows
         // that float colours are not clamped without a matte.
         return QkDibOver(d, db, px, nullptr, s, sb, px, nullptr, px, nullptr);
       }, {0.0f, 1.0f, 2.0f, 0.5f}, {1.0f, 0.0f, 2.0f, 0.5f}, {0.5f, 0.5f, 2.0f, 0.5f}},
      {"over with matte clamps", [&](void* d, const RECT* db, const void* s, const RECT* sb, INT32 px) {
         // The matte version does clamp: 1 - 0.5 + 0.25 + 1 * 0.5 = 1.25 becomes 1. The
         // destination alpha of 0.25 is kept.
         return QkDibOver(d, db, px, nullptr, s, sb, px, nullptr, px, matte);
       }, {0.0f, 1.0f, 0.5f, 0.25f}, {1.0f, 1.0f, 0.0f, 0.5f}, {0.75f, 1.0f, 0.0f, 0.25f}},
      {"under", [](void* d, const RECT* db, const void* s, const RECT* sb, INT32 px) {
         // The destination counts 0.25 and the source 0.75, for alpha as well: 0.25 * 0.25 + 1 *
         // 0.75 = 0.8125.
         return QkDibUnder(d, db, px, nullptr, s, sb, px, nullptr, px);
       }, {0.0f, 1.0f, 0.5f, 0.25f}, {1.0f, 0.0f, 0.5f, 1.0f}, {0.75f, 0.25f, 0.5f, 0.8125f}},
      {"absolute", [](void* d, const RECT* db, const void* s, const RECT* sb, INT32 px) {
         return QkDibAbsoluteAlphaValueBlend(d, db, px, nullptr, s, sb, px, nullptr, px, 0.25);
       }, {0.0f, 1.0f, 0.5f, 0.0f}, {1.0f, 0.0f, 0.5f, 1.0f}, {0.25f, 0.75f, 0.5f, 0.25f}},
      {"relative", [](void* d, const RECT* db, const void* s, const RECT* sb, INT32 px) {
         // The effective weight is 0.5 * 0.5 = 0.25, so alpha becomes 0.5 * 0.25 = 0.125.
         return QkDibRelativeAlphaValueBlend(d, db, px, nullptr, s, sb, px, nullptr, px, 0.5);
       }, {0.0f, 1.0f, 0.5f, 0.0f}, {1.0f, 0.0f, 0.5f, 0.5f}, {0.25f, 0.75f, 0.5f, 0.125f}},
      {"cross-fade limited above only", [](void* d, const RECT* db, const void* s, const RECT* sb, INT32 px) {
         // 2 - 0.5 = 1.5 is cut to 1, while 0 - 0.5 = -0.5 is kept, unlike in bytes, where a
         // negative sum becomes 0.
         return QkDibWeightedCrossFade(d, db, px, nullptr, 1.0, s, sb, px, nullptr, -0.5, px);
       }, {0.75f, 2.0f, 0.0f, 1.0f}, {0.5f, 1.0f, 1.0f, 1.0f}, {0.5f, 1.0f, -0.5f, 0.5f}},
  };
  for (const auto& c : cases) EXPECT_EQ(AlphaPairF(c.dst, c.src, c.op), c.want) << c.what;
}

TEST(DibAlpha, InPlaceEqualsSeparateBitmaps) {
  // Every channel, alpha included, must be computed from the source pixel as it was.
  const std::vector<BYTE> start = {0, 255, 77, 128, 200, 10, 90, 255, 30, 60, 90, 0};
  const RECT bounds = {0, 0, 3, 1};
  for (int which = 0; which < 3; ++which) {
    std::vector<BYTE> inPlace = start, dst = start;
    const std::vector<BYTE> src = start;
    auto run = [&](BYTE* d, const BYTE* s) {
      if (which == 0) return QkDibOver(d, &bounds, 12, nullptr, s, &bounds, 12, nullptr, 4, nullptr);
      if (which == 1) return QkDibUnder(d, &bounds, 12, nullptr, s, &bounds, 12, nullptr, 4);
      return QkDibRelativeAlphaValueBlend(d, &bounds, 12, nullptr, s, &bounds, 12, nullptr, 4, 0.7);
    };
    // Source and destination are the same memory in this run. The next one gets equal contents in
    // separate buffers, so sharing is the only difference between them.
    ASSERT_EQ(run(inPlace.data(), inPlace.data()), S_OK);
    ASSERT_EQ(run(dst.data(), src.data()), S_OK);
    EXPECT_EQ(inPlace, dst) << which;
  }
}

TEST(DibAlpha, ClippingAndResultCodes) {
  std::vector<BYTE> px(4 * 3 * 2, 200);
  for (size_t i = 3; i < px.size(); i += 4) px[i] = 100;
  const RECT bounds = {0, 0, 3, 2};
  // Reaches past the right and bottom edges; cut to the 3 x 2 bitmap it leaves only the pixel at
  // column 2, row 1, which is index 5.
  const RECT overhang = {2, 1, 9, 9};
  ASSERT_EQ(QkDibPremultiply(px.data(), &bounds, 12, &overhang, 4), S_OK);
  // Inside the clip 200 * 100 / 255 = 78.4 gives 78; the other pixels keep 200.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(px[4 * i], i == 5 ? 78 : 200) << i;

  // Taken after the clipped call, so it includes the changed pixel. None of the calls from here on
  // may write.
  const auto before = px;
  // Starts at column 5 of a bitmap 3 wide, so nothing is left to process. That counts as success,
  // not as an error.
  const RECT outside = {5, 0, 9, 2};
  EXPECT_EQ(QkDibPremultiply(px.data(), &bounds, 12, &outside, 4), S_OK);
  EXPECT_EQ(QkDibDesaturate(px.data(), &bounds, 12, &outside, 4, 1), S_OK);
  EXPECT_EQ(QkDibOver(px.data(), &bounds, 12, &outside, px.data(), &bounds, 12, &outside, 4, nullptr), S_OK);
  // A valid colour, so that in the second call below the null bounds are the only cause of
  // E_POINTER.
  const double colour[4] = {0, 0, 0, 1};
  EXPECT_EQ(QkDibBlendWithColor(px.data(), &bounds, 12, nullptr, 4, nullptr), E_POINTER);
  EXPECT_EQ(QkDibBlendWithColor(px.data(), nullptr, 12, nullptr, 4, colour), E_POINTER);
  EXPECT_EQ(QkDibPatchPreMultiplied(px.data(), nullptr, 12, nullptr, 4), E_POINTER);
  EXPECT_EQ(QkDibPrepAlphaImage(px.data(), nullptr, 12, nullptr, 0, nullptr, 4, 0, 0), E_POINTER);
  EXPECT_EQ(QkDibUnder(px.data(), &bounds, 12, nullptr, px.data(), nullptr, 12, nullptr, 4), E_POINTER);
  // Clips the source to 2 x 2 while the destination stays 3 x 2. The two areas must agree in size,
  // otherwise the call is refused.
  const RECT small = {0, 0, 2, 2};
  EXPECT_EQ(QkDibWeightedCrossFade(px.data(), &bounds, 12, nullptr, 0.5, px.data(), &bounds, 12, &small, 0.5, 4),
            E_INVALIDARG);
  EXPECT_EQ(px, before);
}

}  // namespace
