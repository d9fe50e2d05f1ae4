// The transfer functions on bitmaps: linearisation of 8-bit pixels into floats, re-encoding in
// place with and without the table, the gamma tables and gamma correction through the exchange.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "image/filters/qkdiblut.h"
#include "image/filters/qkdibtransfer.h"
#include "tables_dib.h"

namespace {

using tables_test::Dib;
using tables_test::DibPixels;
using tables_test::PixelOffset;
using tables_test::RandomDib;

// The offset counts bytes, so channel n of a packed float row is at 4 * n. memcpy reads the value
// without relying on the alignment or type of the byte buffer; four bytes must remain from the
// offset on.
float TfFloatAt(const std::vector<BYTE>& px, size_t offset) {
  float f;
  std::memcpy(&f, &px[offset], 4);
  return f;
}

// Runs the kinds on two source types with opposite row orders, then compares each channel inside
// the rectangle with a closed formula and each pixel outside it with a snapshot taken before the
// call.
TEST(Linearize, EveryChannelThroughTheDecodingFunction) {
  struct Case {
    int kind;
    // Only the POWER formulas follow this value. The GAMMA045 row passes 7.0 and still expects
    // exponent 1 / 0.45, which pins that the argument has no effect there.
    double gamma;
    double (*want)(double);
  } cases[] = {
      {QKTRANSFER_LINEAR, 1.0, [](double x) { return x; }},
      {QKTRANSFER_POWER, 0.0, [](double x) { return x; }},  // gamma 0: exponent 1
      {QKTRANSFER_POWER, 2.0, [](double x) { return std::sqrt(x); }},
      {QKTRANSFER_GAMMA045, 7.0, [](double x) { return std::pow(x, 1 / 0.45); }},
      {QKTRANSFER_GAMMA28, 1.0, [](double x) { return std::pow(x, 2.8); }},
      {QKTRANSFER_REC709, 1.0,
       [](double x) { return x < 0.081 ? x / 4.5 : std::pow((x + 0.099) / 1.099, 1 / 0.45); }},
      {QKTRANSFER_SMPTE240M, 1.0,
       [](double x) { return x <= 0.0912 ? x / 4 : std::pow((x + 0.1115) / 1.1115, 1 / 0.45); }},
  };
  // Both rectangles are 7 x 4 but start at different corners, so swapping or ignoring an origin
  // shows up: destination pixel (2, 1) must come from source pixel (0, 3).
  const RECT dstRect = {2, 1, 9, 5}, srcRect = {0, 3, 7, 7};
  for (const Case& c : cases) {
    for (int srcType : {QKPT_BGRA8, QKPT_BGRA8DEEP}) {
      SCOPED_TRACE(testing::Message() << "kind " << c.kind << " gamma " << c.gamma << " type " << srcType);
      Dib src = RandomDib(srcType, 16, -8, 11);  // top-down source, bottom-up destination
      Dib dst = RandomDib(QKPT_RGBAFLOAT, 10, 6, 12);
      const std::vector<BYTE> before = DibPixels(dst.get()), in = DibPixels(src.get());
      ASSERT_EQ(QkDibLinearize_QKRGBAFLOAT_From_RGBA(dst.get(), nullptr, &dstRect, 0, src.get(), nullptr, &srcRect, 0,
                                                     c.kind, c.gamma),
                S_OK);
      const std::vector<BYTE> out = DibPixels(dst.get());
      for (LONG y = 0; y < 6; ++y)
        for (LONG x = 0; x < 10; ++x) {
          const size_t at = PixelOffset(dst.get(), x, y);
          if (!tables_test::Inside(dstRect, x, y)) {
            ASSERT_EQ(std::memcmp(&out[at], &before[at], 16), 0) << x << "," << y;
            continue;
          }
          // Coordinates count from the top of the picture in both bitmaps, and PixelOffset
          // resolves each one's row order. Destination (8, 4) maps to source (6, 6).
          const size_t from = PixelOffset(src.get(), x - dstRect.left + srcRect.left, y - dstRect.top + srcRect.top);
          for (int ch = 0; ch < 4; ++ch) {
            // Source byte ch is matched with destination float ch, so the channel order must be
            // kept, and the fourth channel goes through the curve like the others.
            const double v = in[from + size_t(ch)] * (1 / 255.0);
            // The relative part of the tolerance suits larger results; the fixed 2e-7 keeps it
            // from vanishing when the expected value is 0.
            ASSERT_NEAR(TfFloatAt(out, at + 4 * size_t(ch)), c.want(v), 2e-7 + 1e-6 * c.want(v)) << x << "," << y;
          }
        }
    }
  }
  // The identity is exact: v x (1 / 255) as a float, 255 giving 1.
  Dib src = RandomDib(QKPT_BGRA8, 64, 1, 1);
  // A row of 64 pixels with 4 channels is exactly 256 bytes, so each byte value appears once and
  // float i of the result belongs to value i.
  BYTE* s = QkDibPackedBits(src.get());
  for (int i = 0; i < 256; ++i) s[i] = BYTE(i);
  Dib dst = RandomDib(QKPT_RGBAFLOAT, 64, 1, 2);
  ASSERT_EQ(QkDibLinearize_QKRGBAFLOAT_From_RGBA(dst.get(), nullptr, nullptr, 0, src.get(), nullptr, nullptr, 0,
                                                 QKTRANSFER_LINEAR, 1.0),
            S_OK);
  const std::vector<BYTE> out = DibPixels(dst.get());
  for (int i = 0; i < 256; ++i) ASSERT_EQ(TfFloatAt(out, 4 * size_t(i)), float(i * 0.00392156862745098)) << i;
  EXPECT_EQ(TfFloatAt(out, 4 * 255), 1.0f);
}

TEST(Linearize, RefusedOperandsWriteNothing) {
  struct Case {
    int dstType, srcType;
    // The rectangles must agree in size: 4 x 4 against 2 x 4 is refused, not scaled or cropped.
    // The {6, 6, 9, 9} row lies wholly outside the 4 x 4 destination and counts as success with no
    // work.
    RECT dstRect, srcRect;
    int kind;
    HRESULT want;
  } cases[] = {
      {QKPT_RGBAFLOAT, QKPT_RGB24, {0, 0, 4, 4}, {0, 0, 4, 4}, 0, E_INVALIDARG},
      {QKPT_BGRA8, QKPT_BGRA8, {0, 0, 4, 4}, {0, 0, 4, 4}, 0, E_INVALIDARG},
      {QKPT_RGBAFLOAT, QKPT_RGBAFLOAT, {0, 0, 4, 4}, {0, 0, 4, 4}, 0, E_INVALIDARG},
      {QKPT_RGBAFLOAT, QKPT_BGRA8, {0, 0, 4, 4}, {0, 0, 2, 4}, 0, E_INVALIDARG},  // different sizes
      {QKPT_RGBAFLOAT, QKPT_BGRA8, {0, 0, 4, 4}, {0, 0, 4, 4}, 6, E_INVALIDARG},  // no such kind
      {QKPT_RGBAFLOAT, QKPT_BGRA8, {0, 0, 4, 4}, {0, 0, 4, 4}, -1, E_INVALIDARG},
      {QKPT_RGBAFLOAT, QKPT_BGRA8, {6, 6, 9, 9}, {0, 0, 3, 3}, 2, S_OK},  // nothing to do
  };
  for (const Case& c : cases) {
    Dib src = RandomDib(c.srcType, 4, 4, 1);
    Dib dst = RandomDib(c.dstType, 4, 4, 2);
    const std::vector<BYTE> before = DibPixels(dst.get());
    EXPECT_EQ(QkDibLinearize_QKRGBAFLOAT_From_RGBA(dst.get(), nullptr, &c.dstRect, 0, src.get(), nullptr, &c.srcRect,
                                                   0, c.kind, 1.0),
              c.want)
        << c.dstType << " " << c.srcType << " kind " << c.kind;
    // Checked for the S_OK row as well, so an empty destination area must also leave the pixels as
    // they were.
    EXPECT_EQ(DibPixels(dst.get()), before) << c.dstType << " " << c.srcType;
  }
  EXPECT_EQ(QkDibLinearize_QKRGBAFLOAT_From_RGBA(nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, 0, 1.0),
            S_OK);
}

// Covers the two ways of encoding, chosen by the last argument: 1 looks values up in a 256-entry
// table, 0 evaluates the function for each value.
TEST(ApplyTransferFunc, TableIndexesAndExactEncoding) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Through the identity's table, a value becomes the entry trunc(v x 255) / 255.
  const struct {
    float in;
    // The index is cut, not rounded: 0.999 x 255 = 254.7 gives 254 and 0.5 x 255 = 127.5 gives
    // 127. Values beyond either end clamp, and NaN takes entry 0.
    int index;
  } cases[] = {{1.0f, 255}, {0.999f, 254}, {-0.5f, 0}, {2.0f, 255}, {nan, 0}, {0.5f, 127}, {1e30f, 255}, {-1e30f, 0}};
  Dib dib = RandomDib(QKPT_RGBAFLOAT, 2, 1, 1);
  float* px = reinterpret_cast<float*>(QkDibPackedBits(dib.get()));
  for (const auto& c : cases) {
    // The call works in place, so both pixels are refilled before each case; otherwise the next
    // case would start from the previous result.
    for (int i = 0; i < 8; ++i) px[i] = c.in;
    ASSERT_EQ(QkDibApplyTransferFunc_QKRGBAFLOAT(dib.get(), nullptr, nullptr, 0, QKTRANSFER_LINEAR, 1.0, 1), S_OK);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(px[i], float(c.index * 0.00392156862745098)) << c.in;
  }
  // Without the table the function is evaluated exactly: encoding undoes the decoding.
  for (int kind = 0; kind < QKTRANSFER_KINDS; ++kind) {
    Dib src = RandomDib(QKPT_BGRA8, 16, 4, 3);
    Dib lin = RandomDib(QKPT_RGBAFLOAT, 16, 4, 4);
    ASSERT_EQ(QkDibLinearize_QKRGBAFLOAT_From_RGBA(lin.get(), nullptr, nullptr, 0, src.get(), nullptr, nullptr, 0,
                                                   kind, 2.5),
              S_OK);
    // The gammas are reciprocals, 2.5 x 0.4 = 1. For the POWER kind, decoding with 2.5 raises to
    // 0.4, and encoding with 0.4 must raise to 2.5 to get back.
    ASSERT_EQ(QkDibApplyTransferFunc_QKRGBAFLOAT(lin.get(), nullptr, nullptr, 0, kind, 0.4, 0), S_OK);
    const std::vector<BYTE> in = DibPixels(src.get()), out = DibPixels(lin.get());
    // Both bitmaps are 16 x 4, bottom-up and without row padding, so source byte i and float i are
    // the same channel of the same pixel.
    for (size_t i = 0; i < in.size(); ++i)
      ASSERT_NEAR(TfFloatAt(out, 4 * i), in[i] / 255.0, 2e-6) << "kind " << kind << " channel " << i;
  }
  // With the table the same way back lands on the nearest entry below or at the value.
  const RECT rect = {1, 1, 3, 2};
  // Random floats span -0.25 to 1.25, so both clamps of the index can be reached. The rectangle
  // covers just pixels 1 and 2 of row 1.
  Dib enc = RandomDib(QKPT_RGBAFLOAT, 4, 3, 5);
  const std::vector<BYTE> before = DibPixels(enc.get());
  ASSERT_EQ(QkDibApplyTransferFunc_QKRGBAFLOAT(enc.get(), nullptr, &rect, 0, QKTRANSFER_REC709, 1.0, 1), S_OK);
  const std::vector<BYTE> after = DibPixels(enc.get());
  for (LONG y = 0; y < 3; ++y)
    for (LONG x = 0; x < 4; ++x)
      for (int ch = 0; ch < 4; ++ch) {
        const size_t at = PixelOffset(enc.get(), x, y) + 4 * size_t(ch);
        const float v = TfFloatAt(before, at);
        float want = v;
        if (tables_test::Inside(rect, x, y)) {
          const float t = v * 255.0f;
          // The negated test sends NaN to 0 along with negatives, and the upper bound is applied
          // before the cast because converting an out-of-range float to int is undefined. For v =
          // 0.3, t is about 76.5 and i is 76.
          const int i = !(t >= 0.0f) ? 0 : (t >= 255.0f ? 255 : int(t));
          // First index 1 selects the encoding direction. Its double result is rounded to float
          // once, which allows the exact comparison below.
          want = float(qk::kTransferFunctions[1][QKTRANSFER_REC709](i * 0.00392156862745098, 1.0));
        }
        ASSERT_EQ(TfFloatAt(after, at), want) << x << "," << y << " " << ch;
      }
}

// A bitmap that is not float is skipped with S_OK, whereas a bad kind on a float bitmap is an
// error with or without the table. Neither may change a pixel.
TEST(ApplyTransferFunc, OtherBitmapsAreLeftAlone) {
  Dib bytes = RandomDib(QKPT_BGRA8, 4, 4, 1);
  const std::vector<BYTE> before = DibPixels(bytes.get());
  EXPECT_EQ(QkDibApplyTransferFunc_QKRGBAFLOAT(bytes.get(), nullptr, nullptr, 0, QKTRANSFER_GAMMA045, 1.0, 1), S_OK);
  EXPECT_EQ(QkDibApplyTransferFunc_QKRGBAFLOAT(bytes.get(), nullptr, nullptr, 0, QKTRANSFER_GAMMA045, 1.0, 0), S_OK);
  EXPECT_EQ(DibPixels(bytes.get()), before);
  Dib floats = RandomDib(QKPT_RGBAFLOAT, 4, 4, 1);
  const std::vector<BYTE> fb = DibPixels(floats.get());
  EXPECT_EQ(QkDibApplyTransferFunc_QKRGBAFLOAT(floats.get(), nullptr, nullptr, 0, 6, 1.0, 1), E_INVALIDARG);
  EXPECT_EQ(QkDibApplyTransferFunc_QKRGBAFLOAT(floats.get(), nullptr, nullptr, 0, -7, 1.0, 0), E_INVALIDARG);
  EXPECT_EQ(DibPixels(floats.get()), fb);
}

TEST(GammaTables, PowerLawOfGammaTimesPointFortyFive) {
  // The fill value 7 reveals any write: if either table pointer is null, the call returns 0 and
  // must leave the other table alone.
  std::vector<BYTE> b(256, 7);
  std::vector<WORD> w(65536, 7);
  EXPECT_EQ(QkBuildGammaTables(nullptr, w.data(), 1.0), 0);
  EXPECT_EQ(QkBuildGammaTables(b.data(), nullptr, 1.0), 0);
  EXPECT_EQ(b[0], 7);
  EXPECT_EQ(w[0], 7);

  // 2.2222 x 0.45 = 1, so both tables must be the identity. Entries are truncated, so a product
  // slightly under i would show up as i - 1.
  ASSERT_EQ(QkBuildGammaTables(b.data(), w.data(), 2.2222222222222223), 1);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(b[size_t(i)], i);
  for (int i = 0; i < 65536; ++i) ASSERT_EQ(w[size_t(i)], i);

  ASSERT_EQ(QkBuildGammaTables(b.data(), w.data(), 0.0), 1);  // exponent 0: everything at the top
  // Entry 0 is included, since pow(0, 0) is 1.
  for (BYTE v : b) ASSERT_EQ(v, 255);
  for (WORD v : w) ASSERT_EQ(v, 65535);

  ASSERT_EQ(QkBuildGammaTables(b.data(), w.data(), 1.0), 1);
  EXPECT_EQ(b[128], BYTE(std::pow(128 / 255.0, 0.45) * 255.0));
  EXPECT_EQ(w[1000], WORD(std::pow(1000 / 65535.0, 0.45) * 65535.0));
  EXPECT_EQ(b[255], 255);

  // A negative exponent stays within the tables' range.
  ASSERT_EQ(QkBuildGammaTables(b.data(), w.data(), -1.0), 1);
  // Here 0 is raised to -0.45, which is infinite, and has to end at the top entry instead of
  // overflowing the byte. The last input is 1, whose power stays 1.
  EXPECT_EQ(b[0], 255);
  EXPECT_EQ(w[65535], 65535);
}

TEST(GammaCorrect, ColourChannelsThroughTheTablesAlphaKept) {
  std::vector<BYTE> inv8(256);
  std::vector<WORD> inv16(65536);
  // Inverting tables make each lookup visible and easy to predict: 10 becomes 245 in bytes, and 10
  // becomes 65525 in words.
  for (int i = 0; i < 256; ++i) inv8[size_t(i)] = BYTE(255 - i);
  for (int i = 0; i < 65536; ++i) inv16[size_t(i)] = WORD(65535 - i);
  const RECT rect = {1, 0, 5, 2};

  // 8-bit channels: the byte table.
  Dib bgra = RandomDib(QKPT_BGRA8, 6, 3, 1);
  // The expected picture starts as a copy and only three channels inside the rectangle are
  // inverted, so comparing whole buffers also checks alpha and the pixels outside.
  std::vector<BYTE> want = DibPixels(bgra.get());
  ASSERT_EQ(QkDibGammaCorrect(bgra.get(), nullptr, &rect, 0, inv8.data(), inv16.data(), 0), S_OK);
  for (LONG y = rect.top; y < rect.bottom; ++y)
    for (LONG x = rect.left; x < rect.right; ++x)
      for (int ch = 0; ch < 3; ++ch) {
        BYTE& v = want[PixelOffset(bgra.get(), x, y) + size_t(ch)];
        v = BYTE(255 - v);
      }
  EXPECT_EQ(DibPixels(bgra.get()), want);

  // 16-bit channels: the word table.
  Dib deep = RandomDib(QKPT_RGBA16, 6, -3, 2);
  want = DibPixels(deep.get());
  ASSERT_EQ(QkDibGammaCorrect(deep.get(), nullptr, &rect, 0, inv8.data(), inv16.data(), 0), S_OK);
  for (LONG y = rect.top; y < rect.bottom; ++y)
    for (LONG x = rect.left; x < rect.right; ++x)
      for (int ch = 0; ch < 3; ++ch) {
        WORD v;
        // Channels are two bytes wide here, hence the step of 2 * ch. The word is copied out and
        // back because the buffer holds bytes.
        BYTE* p = &want[PixelOffset(deep.get(), x, y) + 2 * size_t(ch)];
        std::memcpy(&v, p, 2);
        v = WORD(65535 - v);
        std::memcpy(p, &v, 2);
      }
  EXPECT_EQ(DibPixels(deep.get()), want);

  // Floats go through the word table as 16-bit channels, alpha untouched.
  Dib floats = RandomDib(QKPT_RGBAFLOAT, 6, 3, 3);
  const std::vector<BYTE> fb = DibPixels(floats.get());
  ASSERT_EQ(QkDibGammaCorrect(floats.get(), nullptr, nullptr, 0, inv8.data(), inv16.data(), 0), S_OK);
  const std::vector<BYTE> fa = DibPixels(floats.get());
  for (LONG y = 0; y < 3; ++y)
    for (LONG x = 0; x < 6; ++x) {
      const size_t at = PixelOffset(floats.get(), x, y);
      for (int ch = 0; ch < 3; ++ch) {
        // Input saturates on its way to 16 bits: 1.25 counts as 1 and comes out as 0, while -0.25
        // counts as 0 and comes out as 1. The tolerance below is one 16-bit step.
        const float in = std::clamp(TfFloatAt(fb, at + 4 * size_t(ch)), 0.0f, 1.0f);
        ASSERT_NEAR(TfFloatAt(fa, at + 4 * size_t(ch)), 1.0f - in, 1.0 / 65535) << x << "," << y << " " << ch;
      }
      // Alpha, the fourth float at byte 12, must match exactly even outside 0..1, so it may not
      // take the trip through 16 bits.
      ASSERT_EQ(TfFloatAt(fa, at + 12), TfFloatAt(fb, at + 12));
    }
}

TEST(GammaCorrect, IdentityTablesKeepEveryIntegerType) {
  std::vector<BYTE> b(256);
  std::vector<WORD> w(65536);
  ASSERT_EQ(QkBuildGammaTables(b.data(), w.data(), 2.2222222222222223), 1);
  // (Not 25: the exchange keeps 5-5-5's top bit as a spare and stores it as 0.)
  for (int type : {17, 18, 19, 20, 21, 26, 27, 28, 29, 30, 31}) {
    Dib dib = RandomDib(type, 7, 3, unsigned(type));
    const std::vector<BYTE> before = DibPixels(dib.get());
    // The second pass reuses the bitmap, which is valid only because the first must have left it
    // unchanged. Both flag values have to give the same pixels.
    for (DWORD flags : {0u, 0x10u}) {
      ASSERT_EQ(QkDibGammaCorrect(dib.get(), nullptr, nullptr, 0, b.data(), w.data(), flags), S_OK) << type;
      EXPECT_EQ(DibPixels(dib.get()), before) << "type " << type << " flags " << flags;
    }
  }
}

TEST(GammaCorrect, RefusedCalls) {
  std::vector<BYTE> b(256);
  std::vector<WORD> w(65536);
  Dib dib = RandomDib(QKPT_BGRA8, 4, 4, 1);
  const std::vector<BYTE> before = DibPixels(dib.get());
  EXPECT_EQ(QkDibGammaCorrect(dib.get(), nullptr, nullptr, 0, nullptr, w.data(), 0), E_INVALIDARG);
  EXPECT_EQ(QkDibGammaCorrect(dib.get(), nullptr, nullptr, 0, b.data(), nullptr, 0), E_INVALIDARG);
  // The right edge is exclusive, so a rectangle starting at x = 4 misses a 4-pixel-wide bitmap.
  // Having nothing to correct gives S_FALSE, as a null bitmap does, while a missing table is an
  // error.
  const RECT outside = {4, 0, 8, 4};
  EXPECT_EQ(QkDibGammaCorrect(dib.get(), nullptr, &outside, 0, b.data(), w.data(), 0), S_FALSE);
  EXPECT_EQ(QkDibGammaCorrect(nullptr, nullptr, nullptr, 0, b.data(), w.data(), 0), S_FALSE);
  EXPECT_EQ(DibPixels(dib.get()), before);
}

}  // namespace
