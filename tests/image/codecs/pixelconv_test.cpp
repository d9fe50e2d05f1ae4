// Pixel converters: the registry's pairs, each class's layouts and byte orders, the curves' values
// (against a numpy model of every table), and the float encoders' rounding and clamping.
#include <cmath>
#include <limits>

#include "codec_support.h"
#include "image/codecs/qkpixelconv.h"

namespace qkcodec_test {
namespace {

using namespace qk::still;

// The counts start at values that no run here can produce, the largest being 3 pixels of 128 bits,
// or 384. A count still at 0xDEAD or 0xBEEF therefore means the converter never wrote it.
struct ConvRun {
  Bytes out;
  uint32_t dstBits = 0xDEAD, srcBits = 0xBEEF;
};

// Converts `width` pixels of `in` from `src` to `dst`; the output holds `outBytes` per pixel.
ConvRun Convert(uint32_t dst, uint32_t src, uint32_t width, const Bytes& in, size_t outBytes, bool le = false,
                bool cm = false) {
  ConvRun run;
  std::unique_ptr<PixelConv> c = GetPixelConverter(dst, src, width, 0);
  // A non-void function cannot use ASSERT_NE, so the failure is recorded here and the return below
  // keeps the null pointer from being used.
  EXPECT_NE(c, nullptr) << dst << " from " << src;
  if (!c) return run;
  // The 0xEE fill makes bytes the converter skips visible: a padding byte expected as 0 fails if
  // it was merely left alone.
  run.out.assign(width * outBytes, 0xEE);
  BitBufferReader r(in.data(), in.size());
  BitBufferWriter w(run.out.data(), run.out.size());
  c->Convert(w, r, &run.dstBits, &run.srcBits, le, cm);
  return run;
}

// Copies the bytes in the machine's own float order, with no alignment needed. A tail shorter than
// 4 bytes is dropped by the division.
std::vector<float> Floats(const Bytes& b) {
  std::vector<float> f(b.size() / 4);
  std::memcpy(f.data(), b.data(), f.size() * 4);
  return f;
}

Bytes FloatBytes(const std::vector<float>& f) {
  Bytes b(f.size() * 4);
  std::memcpy(b.data(), f.data(), b.size());
  return b;
}

// A filled 10-bit word, big-endian bytes.
Bytes Word10(uint32_t r, uint32_t g, uint32_t b) {
  // The fields sit at bits 31-22, 21-12 and 11-2, and the two lowest bits stay 0. Word10(512, 0,
  // 1023) gives 80 00 0F FC. Nothing is masked, so a code above 1023 would spill into its
  // neighbour.
  const uint32_t w = r << 22 | g << 12 | b << 2;
  return {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)};
}

// Reads four bytes from offset `at` as a big-endian word, undoing Word10; shifting the result
// right by 22 leaves the first field.
uint32_t WordOf(const Bytes& b, size_t at = 0) {
  return uint32_t(b[at] << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3]);
}

TEST(PixelConvRegistry, PairsClassesAndBitCounts) {
  // Each registered pair: the class's bits written and read per pixel (width 3).
  struct Pair {
    uint32_t dst, src, dstBits, srcBits;
  };
  const Pair pairs[] = {
      {4, 3, 32, 24},   {6, 3, 32, 24},   {6, 5, 32, 24},   {5, 3, 24, 24},   {3, 4, 24, 32},  {3, 6, 24, 32},
      {6, 9, 32, 30},   {6, 11, 32, 32},  {8, 11, 128, 32}, {8, 9, 128, 30},  {6, 15, 32, 48}, {8, 17, 128, 48},
      {8, 19, 128, 48}, {8, 15, 128, 48}, {8, 16, 128, 48}, {8, 13, 128, 36}, {6, 10, 32, 30}, {6, 12, 32, 32},
      {8, 10, 128, 30}, {8, 12, 128, 32}, {6, 16, 32, 48},  {8, 14, 128, 36}, {6, 17, 32, 48}, {12, 6, 32, 32},
      {11, 6, 32, 32},  {12, 8, 32, 128}, {11, 8, 32, 128}, {17, 8, 48, 128},
  };
  // Sixteen bytes per pixel suit the widest source, 128-bit float, so one buffer serves every
  // pair.
  const Bytes zeros(3 * 16, 0);
  for (const Pair& p : pairs) {
    SCOPED_TRACE(testing::Message() << p.dst << " from " << p.src);
    const ConvRun run = Convert(p.dst, p.src, 3, zeros, p.dstBits / 8);
    // The counts cover the whole run and are not rounded up to words: three pixels of a packed
    // 30-bit source must report 90 bits, although they lie in 32-bit words.
    EXPECT_EQ(run.dstBits, 3 * p.dstBits);
    EXPECT_EQ(run.srcBits, 3 * p.srcBits);
    const auto c = GetPixelConverter(p.dst, p.src, 3, 42);
    EXPECT_EQ(c->width, 3u);
    // These fields follow the format table, not the bits really moved. For code 11 the table gives
    // 0, while the converter still reads or writes 32 bits per pixel.
    EXPECT_EQ(c->dstBitsPerPixel, DibBitsPerPixel(p.dst));
    EXPECT_EQ(c->srcBitsPerPixel, DibBitsPerPixel(p.src));
    EXPECT_EQ(c->value, 42u);
  }
  // Equal codes pass through: nothing written, the caller's counts left alone.
  for (uint32_t code : {6u, 8u, 3u}) {
    const ConvRun run = Convert(code, code, 3, zeros, 4);
    EXPECT_EQ(run.dstBits, 0xDEADu);
    EXPECT_EQ(run.srcBits, 0xBEEFu);
    EXPECT_EQ(run.out, Bytes(12, 0xEE));
  }
  // Equal codes alone are not enough for a pass-through, since 20 to 20 has no converter, and
  // neither do formats of equal size, such as 6 from 4.
  for (auto [dst, src] : {std::pair{20u, 20u}, {6u, 4u}, {8u, 18u}, {8u, 4u}, {7u, 8u}})
    EXPECT_EQ(GetPixelConverter(dst, src, 1, 0), nullptr) << dst << " from " << src;
  EXPECT_EQ(CreatePixelConverter(29), nullptr);
  // Each request gets a converter of its own.
  const auto a = GetPixelConverter(8, 11, 100, 0), b = GetPixelConverter(8, 11, 200, 0);
  // Both converters are alive at once, so different addresses prove two objects. With a shared
  // one, the second request would overwrite the first one's width.
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->width, 100u);
  EXPECT_EQ(b->width, 200u);
}

TEST(PixelConvRegistry, FormatTable) {
  // Code 5 has no row, yet DibBitsPerPixel gives 24 for it below, so a missing row does not mean a
  // bit count of 0.
  EXPECT_EQ(DibFormatFind(5), nullptr);
  EXPECT_EQ(DibFormatFind(20), nullptr);
  const DibFormatInfo* row = DibFormatFind(kPixRGB10FilledLog);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->log, 1);
  EXPECT_EQ(row->packing, 1);
  EXPECT_EQ(row->bitsPerComponent, 10);
  EXPECT_EQ(row->bitsPerPixel, 32);
  // A result of 0 does not mean that no converter takes the code: 11 and 19 are both used as
  // sources in these tests.
  const uint32_t bits[][2] = {{1, 1}, {2, 8}, {3, 24}, {5, 24}, {4, 32}, {6, 32}, {8, 128}, {7, 0}, {11, 0}, {19, 0}};
  for (const auto& b : bits) EXPECT_EQ(DibBitsPerPixel(b[0]), b[1]) << b[0];
}

TEST(PixelConv, ByteLayoutsAndTheirLittleEndianForms) {
  struct Case {
    uint32_t dst, src;
    size_t outBytes;
    // Both results come from the same input, `big` with the little-endian flag off and `little`
    // with it on.
    Bytes in, big, little;
  };
  const Bytes rgb = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
  const Bytes quad = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
  // The flag also decides which byte of a 4-byte pixel is dropped. For 3 from 4, 10 20 30 40
  // becomes 10 20 30 without it, losing the last byte, but 40 30 20 with it, losing the first.
  // Going up to 4 bytes, the added byte is written as 0.
  const Case cases[] = {
      {4, 3, 4, rgb, {0x10, 0x20, 0x30, 0, 0x40, 0x50, 0x60, 0}, {0x30, 0x20, 0x10, 0, 0x60, 0x50, 0x40, 0}},
      {6, 5, 4, rgb, {0x10, 0x20, 0x30, 0, 0x40, 0x50, 0x60, 0}, {0x30, 0x20, 0x10, 0, 0x60, 0x50, 0x40, 0}},
      {6, 3, 4, rgb, {0x30, 0x20, 0x10, 0, 0x60, 0x50, 0x40, 0}, {0x10, 0x20, 0x30, 0, 0x40, 0x50, 0x60, 0}},
      {5, 3, 3, rgb, {0x30, 0x20, 0x10, 0x60, 0x50, 0x40}, rgb},
      {3, 4, 3, quad, {0x10, 0x20, 0x30, 0x50, 0x60, 0x70}, {0x40, 0x30, 0x20, 0x80, 0x70, 0x60}},
      {3, 6, 3, quad, {0x30, 0x20, 0x10, 0x70, 0x60, 0x50}, {0x20, 0x30, 0x40, 0x60, 0x70, 0x80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dst << " from " << c.src);
    EXPECT_EQ(Convert(c.dst, c.src, 2, c.in, c.outBytes).out, c.big);
    EXPECT_EQ(Convert(c.dst, c.src, 2, c.in, c.outBytes, true).out, c.little);
  }
}

TEST(PixelConv, DeepLayoutsToFloat) {
  // Filled 10-bit words in either byte order, colour-managed and not.
  const Bytes half = Word10(512, 0, 1023);
  // Reversing all the bytes gives the little-endian form only because the buffer holds a single
  // word.
  const Bytes halfLe(half.rbegin(), half.rend());
  for (bool le : {false, true}) {
    const auto cm = Floats(Convert(8, 11, 1, le ? halfLe : half, 16, le, true).out);
    EXPECT_NEAR(cm[0], 0.50049f, 1e-5);
    EXPECT_EQ(cm[1], 0.0f);
    EXPECT_EQ(cm[2], 1.0f);
    EXPECT_EQ(cm[3], 0.0f);
    // Without the colour-managed flag the same code goes through a curve: 512 gives about 0.218
    // rather than 512/1023, or about 0.5005.
    EXPECT_NEAR(Floats(Convert(8, 11, 1, le ? halfLe : half, 16, le).out)[0], 0.21811f, 1e-5);
  }
  const auto log = Floats(Convert(8, 12, 1, Word10(1023, 0, 512), 16).out);
  EXPECT_EQ(log[0], 1.0f);
  EXPECT_EQ(log[1], 0.0f);

  // Packed 10-bit and 12-bit codes fill 32-bit words from their low bits, running on from word to
  // word, in the words' byte order.
  const std::vector<uint32_t> c10 = {1023, 0, 511, 341, 682, 1}, c12 = {4095, 0, 2048, 1365, 2730, 1};
  for (bool le : {false, true}) {
    const auto p10 = Floats(Convert(8, 9, 2, PackWords(c10, 10, !le), 16, le, true).out);
    const auto p12 = Floats(Convert(8, 13, 2, PackWords(c12, 12, !le), 16, le, true).out);
    // Each pixel is four floats but only three codes, so i / 3 picks the pixel and i % 3 the
    // channel: i = 4 reads float 5. The fourth 10-bit code starts at bit 30, so it also checks a
    // field split across two words.
    for (int i = 0; i < 6; ++i) {
      EXPECT_NEAR(p10[i / 3 * 4 + i % 3], c10[i] / 1023.0, 1e-6) << i;
      EXPECT_NEAR(p12[i / 3 * 4 + i % 3], c12[i] / 4095.0, 1e-6) << i;
    }
  }

  // 12-bit codes in the top of 16-bit words; 16-bit words; either byte order.
  const Bytes w12be = {0xFF, 0xF0, 0x80, 0x00, 0x00, 0x10}, w12le = {0xF0, 0xFF, 0x00, 0x80, 0x10, 0x00};
  for (bool le : {false, true}) {
    const auto f = Floats(Convert(8, 15, 1, le ? w12le : w12be, 16, le, true).out);
    EXPECT_EQ(f[0], 1.0f);
    EXPECT_NEAR(f[1], 2048 / 4095.0, 1e-6);
    EXPECT_NEAR(f[2], 1 / 4095.0, 1e-7);
  }
  const auto f16 = Floats(Convert(8, 17, 1, {0xFF, 0xFF, 0x12, 0x34, 0x00, 0x01}, 16, false, true).out);
  EXPECT_EQ(f16[0], 1.0f);
  // The comparison is exact, so the expected value is the code times the float constant for
  // 1/65535; dividing by 65535 instead could round differently in the last bit.
  EXPECT_EQ(f16[1], float(0x1234) * 1.5259022e-5f);
  EXPECT_EQ(f16[2], 1.5259022e-5f);
  const auto f16le = Floats(Convert(8, 17, 1, {0xFF, 0xFF, 0x34, 0x12, 0x01, 0x00}, 16, true, true).out);
  EXPECT_EQ(f16le[1], f16[1]);
  EXPECT_EQ(f16le[2], f16[2]);
}

TEST(PixelConv, DeepLayoutsToEightBit) {
  // Linear 10-bit codes on the rounded scale, log codes on the density curve.
  const auto lin = Convert(6, 11, 1, Word10(512, 1023, 1), 4).out;
  // Output is B, G, R, 0, the reverse of the word's fields. R is 512 * 255 / 1023 = 127.6, which
  // must round to 128; truncation would give 127.
  EXPECT_EQ(lin, (Bytes{0, 255, 128, 0}));
  const std::pair<uint32_t, uint8_t> logCodes[] = {{1, 0}, {512, 5}, {685, 19}, {1022, 253}, {1023, 255}, {0, 0}};
  for (auto [code, want] : logCodes) EXPECT_EQ(Convert(6, 12, 1, Word10(code, 0, 0), 4).out[2], want) << code;
  // Packed 10-bit fields give the same bytes as the filled words.
  EXPECT_EQ(Convert(6, 10, 2, PackWords({512, 685, 1022, 1, 1023, 0}, 10, true), 4).out,
            (Bytes{253, 19, 5, 0, 0, 255, 0, 0}));
  // 12-bit log codes from 1023 up are all white; three 12-bit fields with 4 bits skipped each.
  for (uint32_t code : {1023u, 1024u, 2048u, 4095u})
    EXPECT_EQ(Convert(6, 16, 1, PackBits({code, 0, 0, 0, 0, 0}, 12), 4).out[2], 255) << code;
  // The low 4 bits of each 16-bit word are ignored: 00 0F decodes as code 0, while 80 00 is code
  // 2048 and rounds to 128.
  EXPECT_EQ(Convert(6, 15, 1, {0xFF, 0xF0, 0x00, 0x0F, 0x80, 0x00}, 4).out, (Bytes{128, 0, 255, 0}));
  EXPECT_EQ(Convert(6, 17, 1, {0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00}, 4).out, (Bytes{0, 128, 255, 0}));
}

TEST(PixelConv, EncodesToTenAndSixteenBits) {
  // 8-bit B, G, R, A to a filled 10-bit word.
  const std::pair<uint8_t, uint32_t> lin[] = {{0, 0}, {1, 4}, {128, 514}, {255, 1023}};
  const std::pair<uint8_t, uint32_t> log[] = {{0, 0}, {1, 313}, {128, 933}, {255, 1023}};
  // The code goes in byte 2, which is R, and comes out in the top field. For 128 the scale gives
  // 128 * 1023 / 255 = 513.5, rounded to 514.
  for (auto [v, code] : lin) EXPECT_EQ(WordOf(Convert(11, 6, 1, {0, 0, v, 0x77}, 4).out) >> 22, code) << int(v);
  for (auto [v, code] : log) EXPECT_EQ(WordOf(Convert(12, 6, 1, {0, 0, v, 0x77}, 4).out) >> 22, code) << int(v);
  // B, G, R land in their fields; little-endian bytes are A, R, G, B.
  EXPECT_EQ(WordOf(Convert(11, 6, 1, {255, 128, 1, 9}, 4).out), uint32_t(4u << 22 | 514u << 12 | 1023u << 2));
  // The flag reorders only the input bytes. The output word is still read big-endian by WordOf and
  // must equal the one above.
  EXPECT_EQ(WordOf(Convert(11, 6, 1, {9, 1, 128, 255}, 4, true).out), uint32_t(4u << 22 | 514u << 12 | 1023u << 2));

  // Floats to a filled word: 0.5 by each curve, out-of-range values, and the byte order.
  struct FloatCase {
    float x;
    uint32_t linear, managed, logarithmic;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // NaN must encode as 0. It compares false with everything, so a clamp that only tests for too
  // small and too large would let it through. The managed column is plain scaling: 0.5 * 1023 =
  // 511.5 becomes 512.
  const FloatCase cases[] = {{0.5f, 747, 512, 933}, {1.0f, 1023, 1023, 1023}, {-0.2f, 0, 0, 0},
                             {7.0f, 1023, 1023, 1023}, {0.0f, 0, 0, 0},       {nan, 0, 0, 0},
                             {inf, 1023, 1023, 1023},  {0.0001f, 16, 0, 0}};
  for (const FloatCase& c : cases) {
    SCOPED_TRACE(c.x);
    const Bytes px = FloatBytes({c.x, 0.0f, 1.0f, 0.5f});
    const uint32_t l = WordOf(Convert(11, 8, 1, px, 4).out), m = WordOf(Convert(11, 8, 1, px, 4, false, true).out);
    const uint32_t g = WordOf(Convert(12, 8, 1, px, 4).out);
    EXPECT_EQ(l >> 22, c.linear);
    EXPECT_EQ(m >> 22, c.managed);
    EXPECT_EQ(g >> 22, c.logarithmic);
    EXPECT_EQ((l >> 2) & 1023, 1023u);  // blue
    // The fourth float is 0.5, so this also shows that it does not leak into the two spare bits.
    EXPECT_EQ(l & 3, 0u);
  }
  // The float 1.0 0.5 0.0 as a word: FF EE B0 00, colour-managed FF E0 00 00.
  EXPECT_EQ(Convert(11, 8, 1, FloatBytes({1.0f, 0.5f, 0.0f, 0.3f}), 4).out, (Bytes{0xFF, 0xEE, 0xB0, 0x00}));
  EXPECT_EQ(Convert(11, 8, 1, FloatBytes({1.0f, 0.5f, 0.0f, 0.3f}), 4, false, true).out, (Bytes{0xFF, 0xE0, 0x00, 0x00}));
  // As with 8-bit input, the flag reverses the component order, here to fourth, B, G, R, and
  // leaves the output bytes big-endian.
  EXPECT_EQ(Convert(11, 8, 1, FloatBytes({0.3f, 0.0f, 0.5f, 1.0f}), 4, true, true).out, (Bytes{0xFF, 0xE0, 0x00, 0x00}));

  // Floats to 16-bit codes, least significant byte first.
  const Bytes w16 = Convert(17, 8, 1, FloatBytes({float(0x1234) / 65535.0f, 1.0f, 0.0f, 0.0f}), 6, false, true).out;
  // Unlike the 10-bit words, these codes come out low byte first even with the flag off, and the
  // fourth float is dropped, leaving 6 bytes per pixel.
  EXPECT_EQ(w16, (Bytes{0x34, 0x12, 0xFF, 0xFF, 0x00, 0x00}));
}

TEST(PixelConv, TablesMatchTheNumpyModel) {
  // Every entry of every lookup table, and the float encoders over a spread of inputs, against
  // the reference model in numpy float32.
  std::vector<float> values;
  for (int i = 0; i <= 4096; ++i) values.push_back(float(i) / 4096.0f);
  // Exponents run from -1 to -14, so these inputs crowd towards zero, where the even steps of
  // 1/4096 above are too coarse to test the curves.
  for (int i = 0; i < 2000; ++i) values.push_back(std::ldexp(1.0f + float(i) / 2000.0f, -1 - i % 14));
  for (float v : {-1.0f, 2.0f, 1e-30f, 0.00038f, 0.00039f, 0.0004f}) values.push_back(v);
  TempDir dir;
  WriteFileBytes(dir / "values.bin", FloatBytes(values));
  bool ok = false;
  RunTool("/usr/bin/python3 " QK_CURVES_REFERENCE " " + (dir / "model.bin") + " " + (dir / "values.bin"), &ok);
  ASSERT_TRUE(ok) << "python3 with numpy is needed (scripts/bootstrap installs it)";
  const Bytes model = ReadFileBytes(dir.path() / "model.bin");
  size_t at = 0;
  // Hands out the next n bytes of the model and moves `at` on. The model has no markers, so the
  // checks below must call this in the order the reference wrote its tables.
  auto take = [&](size_t n) {
    Bytes part(model.begin() + std::ptrdiff_t(at), model.begin() + std::ptrdiff_t(at + n));
    at += n;
    return part;
  };
  // The sizes are the 8-bit tables (2 * 1024 + 2 * 4096 + 65536), the float tables, two tables of
  // 256 two-byte codes, and five two-byte codes per input value. A mismatch must stop the test
  // here, because take() does not check its range.
  ASSERT_EQ(model.size(), 75776u + 585728u + 1024u + values.size() * 10);

  // 8-bit decode tables: every code as R of one pixel.
  auto to8 = [&](uint32_t src, int bits) {
    const uint32_t n = 1u << bits;
    std::vector<uint32_t> codes;
    for (uint32_t i = 0; i < n; ++i) codes.insert(codes.end(), {i, 0, 0});
    Bytes in;
    if (src == 11 || src == 12) {
      for (uint32_t i = 0; i < n; ++i) {
        const Bytes w = Word10(i, 0, 0);
        in.insert(in.end(), w.begin(), w.end());
      }
    } else if (src == 15 || src == 16) {
      // The code moves to the top of a 16-bit word: 0xABC becomes AB C0.
      for (uint32_t c : codes) in.insert(in.end(), {uint8_t(c >> 4), uint8_t(c << 4)});  // 12 bits, 4 skipped
    } else {
      for (uint32_t c : codes) {
        in.push_back(uint8_t(c >> 8));
        in.push_back(uint8_t(c));
      }
    }
    const Bytes out = Convert(6, src, n, in, 4).out;
    Bytes r(n);
    for (uint32_t i = 0; i < n; ++i) r[i] = out[4 * i + 2];
    return r;
  };
  EXPECT_EQ(to8(11, 10), take(1024)) << "10-bit linear";
  EXPECT_EQ(to8(12, 10), take(1024)) << "10-bit log";
  EXPECT_EQ(to8(15, 12), take(4096)) << "12-bit linear";
  EXPECT_EQ(to8(16, 12), take(4096)) << "12-bit log";
  EXPECT_EQ(to8(17, 16), take(65536)) << "16-bit linear";

  // Float decode tables (table 0 by each curve, then table 1 through the colour-managed flag).
  auto toFloat = [&](uint32_t src, int bits, bool cm) {
    const uint32_t n = 1u << bits;
    Bytes in;
    for (uint32_t i = 0; i < n; ++i) {
      if (bits == 10) {
        const Bytes w = Word10(i, 0, 0);
        in.insert(in.end(), w.begin(), w.end());
      } else {
        const uint32_t v = bits == 12 ? i << 4 : i;
        in.insert(in.end(), {uint8_t(v >> 8), uint8_t(v), 0, 0, 0, 0});
      }
    }
    const auto f = Floats(Convert(8, src, n, in, 16, false, cm).out);
    Bytes r(size_t(n) * 4);
    // The same index counts bytes in `r` but floats in `f`, where 4 * i is the R of pixel i.
    // Comparing raw bytes makes the table checks bit-exact.
    for (uint32_t i = 0; i < n; ++i) std::memcpy(&r[4 * i], &f[4 * i], 4);
    return r;
  };
  EXPECT_EQ(toFloat(11, 10, false), take(4096)) << "10-bit linear float";
  EXPECT_EQ(toFloat(12, 10, false), take(4096)) << "10-bit log float";
  EXPECT_EQ(toFloat(15, 12, false), take(16384)) << "12-bit linear float";
  EXPECT_EQ(toFloat(16, 12, false), take(16384)) << "12-bit log float";
  EXPECT_EQ(toFloat(17, 16, false), take(262144)) << "16-bit linear float";
  EXPECT_EQ(toFloat(19, 16, false), take(262144)) << "16-bit log float";
  EXPECT_EQ(toFloat(11, 10, true), take(4096)) << "10-bit scale";
  EXPECT_EQ(toFloat(15, 12, true), take(16384)) << "12-bit scale";

  // 8-bit to 10-bit tables.
  for (uint32_t dst : {11u, 12u}) {
    Bytes in;
    for (int i = 0; i < 256; ++i) in.insert(in.end(), {0, 0, uint8_t(i), 0});
    const Bytes out = Convert(dst, 6, 256, in, 4).out;
    const Bytes want = take(512);
    for (int i = 0; i < 256; ++i)
      ASSERT_EQ(WordOf(out, 4 * size_t(i)) >> 22, uint32_t(want[2 * i] | want[2 * i + 1] << 8)) << dst << ": " << i;
  }

  // Float encoders.
  const Bytes codes = take(values.size() * 10);
  for (size_t i = 0; i < values.size(); ++i) {
    const Bytes px = FloatBytes({values[i], 0, 0, 0});
    // Each value owns 10 bytes, five low-byte-first codes in the order checked below: 11, 11
    // managed, 12, 17, 17 managed. For i = 3 and k = 2 the code is in bytes 34 and 35.
    auto want = [&](int k) { return uint32_t(codes[10 * i + 2 * k] | codes[10 * i + 2 * k + 1] << 8); };
    ASSERT_EQ(WordOf(Convert(11, 8, 1, px, 4).out) >> 22, want(0)) << values[i];
    ASSERT_EQ(WordOf(Convert(11, 8, 1, px, 4, false, true).out) >> 22, want(1)) << values[i];
    ASSERT_EQ(WordOf(Convert(12, 8, 1, px, 4).out) >> 22, want(2)) << values[i];
    const Bytes w16 = Convert(17, 8, 1, px, 6).out, m16 = Convert(17, 8, 1, px, 6, false, true).out;
    ASSERT_EQ(uint32_t(w16[0] | w16[1] << 8), want(3)) << values[i];
    ASSERT_EQ(uint32_t(m16[0] | m16[1] << 8), want(4)) << values[i];
  }
  // Every byte of the model must have been consumed, so a table dropped from the checks above
  // would show up here.
  EXPECT_EQ(at, model.size());
}

}  // namespace
}  // namespace qkcodec_test
