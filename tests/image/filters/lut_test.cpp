// The stock tables and their reference counts, tables from point lists, channel lookup tables on
// every packed layout against a bit-field model, and channel isolation through the exchange.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "image/filters/qkdiblut.h"
#include "tables_dib.h"

namespace {

using tables_test::Dib;
using tables_test::DibPixels;
using tables_test::Inside;
using tables_test::PixelOffset;
using tables_test::RandomDib;

// Reads one entry as a number whatever the table's storage: up to depth 8 an entry is a BYTE,
// above that a WORD. Depth 9 with 512 entries is therefore a table of 1024 bytes, and reading it
// with the wrong depth would give mixed-up halves.
DWORD LutEntry(const void* t, int depth, int i) {
  return depth <= 8 ? static_cast<const BYTE*>(t)[i] : static_cast<const WORD*>(t)[i];
}

// The square entries fit i * i >> depth: at depth 8, 254 gives 64516 >> 8 = 252. The last entry is
// the exception, since 255 would give 254 but 255 is expected. The inverse square entries fit 2 *
// i - (i * i >> depth), so 16 gives 32 - 1 = 31; for 255 that comes to 256, and the expected value
// is the maximum, 255.
TEST(StockLUT, EntriesOfEveryKind) {
  struct Case {
    int kind, depth, index;
    DWORD want;
  } cases[] = {
      {QKLUT_ZERO, 8, 200, 0},          {QKLUT_IDENTITY, 12, 4095, 4095}, {QKLUT_MAX, 3, 0, 7},
      {QKLUT_MAX, 16, 5, 65535},        {QKLUT_INVERSE, 4, 0, 15},        {QKLUT_INVERSE, 4, 15, 0},
      {QKLUT_INVERSE, 10, 1, 1022},     {QKLUT_STEP, 1, 0, 0},            {QKLUT_STEP, 1, 1, 1},
      {QKLUT_STEP, 8, 127, 0},          {QKLUT_STEP, 8, 128, 255},        {QKLUT_INVERSESTEP, 9, 255, 511},
      {QKLUT_INVERSESTEP, 9, 256, 0},   {QKLUT_SQUARE, 8, 16, 1},         {QKLUT_SQUARE, 8, 254, 252},
      {QKLUT_SQUARE, 8, 255, 255},      {QKLUT_SQUARE, 16, 32768, 16384}, {QKLUT_SQUARE, 16, 65535, 65535},
      {QKLUT_INVERSESQUARE, 8, 16, 31}, {QKLUT_INVERSESQUARE, 8, 255, 255}, {QKLUT_INVERSESQUARE, 16, 32768, 49152},
      {QKLUT_INVERSESQUARE, 1, 1, 1},
  };
  for (const Case& c : cases) {
    const void* t = QkDibGetStockLUT(c.kind, c.depth);
    ASSERT_NE(t, nullptr) << c.kind << "/" << c.depth;
    EXPECT_EQ(LutEntry(t, c.depth, c.index), c.want) << "kind " << c.kind << " depth " << c.depth << " entry " << c.index;
    // Each get is paired with one release. The tests share a process, and the next one expects a
    // release beyond its own gets to fail, which a reference left over from here would turn into a
    // success.
    EXPECT_EQ(QkDibReleaseStockLUT(c.kind, c.depth), S_OK);
  }
  // Every table of every depth: in range, the rising kinds never falling.
  for (int depth = 1; depth <= 16; ++depth) {
    const int n = 1 << depth;
    for (int kind = 1; kind <= 8; ++kind) {
      const void* t = QkDibGetStockLUT(kind, depth);
      ASSERT_NE(t, nullptr);
      for (int i = 0; i < n; ++i) {
        ASSERT_LE(LutEntry(t, depth, i), DWORD(n - 1)) << kind << "/" << depth << " " << i;
        // Only the two curved kinds are compared with their left neighbour; entry 0 has none.
        if (i && (kind == QKLUT_SQUARE || kind == QKLUT_INVERSESQUARE)) {
          ASSERT_GE(LutEntry(t, depth, i), LutEntry(t, depth, i - 1)) << kind << "/" << depth << " " << i;
        }
      }
      EXPECT_EQ(QkDibReleaseStockLUT(kind, depth), S_OK);
    }
  }
}

// Two gets must hand out one address and count two references, so exactly two releases succeed and
// the third is refused. The pointers a and b are not read after that.
TEST(StockLUT, SharedAndCountedUntilTheLastRelease) {
  const BYTE* a = static_cast<const BYTE*>(QkDibGetStockLUT(QKLUT_IDENTITY, 8));
  const BYTE* b = static_cast<const BYTE*>(QkDibGetStockLUT(QKLUT_IDENTITY, 8));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(a[i], i);
  EXPECT_EQ(QkDibReleaseStockLUT(QKLUT_IDENTITY, 8), S_OK);
  EXPECT_EQ(QkDibReleaseStockLUT(QKLUT_IDENTITY, 8), S_OK);
  EXPECT_EQ(QkDibReleaseStockLUT(QKLUT_IDENTITY, 8), E_INVALIDARG);  // no reference left
  // Built anew after the last release.
  const BYTE* c = static_cast<const BYTE*>(QkDibGetStockLUT(QKLUT_IDENTITY, 8));
  // The contents are checked but not the address, since a rebuilt table may or may not land where
  // the old one was.
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c[200], 200);
  EXPECT_EQ(QkDibReleaseStockLUT(QKLUT_IDENTITY, 8), S_OK);

  // Kinds run from 1 to 8 and depths from 1 to 16; the pairs step just outside either end. The
  // first element spells out std::pair so that the braced ones after it convert to the same type.
  // A refused get takes no reference, so the matching release is refused too.
  for (auto [kind, depth] : {std::pair{0, 8}, {9, 8}, {-1, 8}, {2, 0}, {2, 17}, {2, -3}}) {
    EXPECT_EQ(QkDibGetStockLUT(kind, depth), nullptr) << kind << "/" << depth;
    EXPECT_EQ(QkDibReleaseStockLUT(kind, depth), E_INVALIDARG) << kind << "/" << depth;
  }
}

// Owns the block of a point table for one scope. Only the locked pointer is at hand, so the
// destructor recovers the handle from it and unlocks before freeing. A null table is accepted,
// which lets a test build the object first and assert on t afterwards.
struct PointTable {
  void* t;
  explicit PointTable(void* p) : t(p) {}
  ~PointTable() {
    if (!t) return;
    HGLOBAL h = GlobalHandle(t);
    GlobalUnlock(h);
    GlobalFree(h);
  }
  DWORD at(int depth, int i) const { return LutEntry(t, depth, i); }
};

// Points are x, y pairs in 0 to 1, scaled to the highest entry. The curve also runs from (0, 0) to
// the first point and from the last point to (1, 1), which is why a single point at the origin
// yields the identity.
TEST(PointLUT, PiecewiseLinearCurves) {
  {
    const float origin[] = {0.0f, 0.0f};
    PointTable p(QkDibCreatePointLUT(8, 1, origin));
    ASSERT_NE(p.t, nullptr);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(p.at(8, i), DWORD(i)) << i;
  }
  {
    // At depth 8 the knee lies at x = 127.5, y = 255, a slope of 2 up to entry 127 (254). From
    // there to (1, 1) the curve is flat at 255.
    const float knee[] = {0.5f, 1.0f};
    PointTable p(QkDibCreatePointLUT(8, 1, knee));
    ASSERT_NE(p.t, nullptr);
    for (int i = 0; i < 128; ++i) ASSERT_EQ(p.at(8, i), DWORD(2 * i)) << i;
    for (int i = 128; i < 256; ++i) ASSERT_EQ(p.at(8, i), 255u) << i;
  }
  {
    const float origin[] = {0.0f, 0.0f};
    PointTable p(QkDibCreatePointLUT(16, 1, origin));
    ASSERT_NE(p.t, nullptr);
    for (int i : {0, 1, 12345, 65534, 65535}) EXPECT_EQ(p.at(16, i), DWORD(i));
  }
  {
    // A point whose x falls back fills nothing; the next segment starts from it and overwrites.
    const float pts[] = {0.25f, 0.5f, 0.125f, 0.0f, 0.5f, 0.75f};
    PointTable p(QkDibCreatePointLUT(4, 3, pts));
    ASSERT_NE(p.t, nullptr);
    // Scaled by 15, the points are (3.75, 7.5), (1.875, 0) and (7.5, 11.25). The first segment
    // rises by 2 per entry and its 2 survives at entry 1; entries 2 and 3 would be 4 and 6 but are
    // overwritten with 0 and 2 by the segment that starts at x = 1.875. From entry 8 on the slope
    // is 0.5, from 11 to 15.
    const DWORD want[16] = {0, 2, 0, 2, 4, 6, 8, 10, 11, 12, 12, 13, 13, 14, 14, 15};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(p.at(4, i), want[i]) << i;
  }
  {
    // Truncated segment ends leave the last entry to no segment: it is 0, not what the block held.
    const float pts[] = {0.1f, 0.1f, 0.3f, 0.3f};
    PointTable p(QkDibCreatePointLUT(4, 2, pts));
    ASSERT_NE(p.t, nullptr);
    EXPECT_EQ(p.at(4, 14), 15u);
    EXPECT_EQ(p.at(4, 15), 0u);
  }
  {
    // Points before 0 and above 1: the segments stay inside the table and its range, y above 1
    // counts as 1.
    const float wild[] = {-3.0f, 0.5f, 0.5f, -2.0f, 4.0f, 9.0f};
    PointTable p(QkDibCreatePointLUT(6, 3, wild));
    ASSERT_NE(p.t, nullptr);
    for (int i = 0; i < 64; ++i) EXPECT_LE(p.at(6, i), 63u) << i;
    EXPECT_EQ(p.at(6, 0), 0u);    // below 0 clamps
    // The last segment climbs from y = -2 x 63 = -126 to the capped 63, a height of 189, over the
    // 31.5 entries from x = 31.5 to the table's end, which makes 6 per entry. Entry 32 starts at
    // -125.5 and entry 63 is 31 steps on: 60.5, truncated to 60.
    EXPECT_EQ(p.at(6, 63), 60u);  // -125.5 + 31 x 6
  }
  const float one[] = {0.5f, 0.5f};
  EXPECT_EQ(QkDibCreatePointLUT(0, 1, one), nullptr);
  EXPECT_EQ(QkDibCreatePointLUT(17, 1, one), nullptr);
  EXPECT_EQ(QkDibCreatePointLUT(8, 0, one), nullptr);
  EXPECT_EQ(QkDibCreatePointLUT(8, 1, nullptr), nullptr);
}

// Bit fields of a pixel read as a little-endian integer: shift, width, table (0 blue, 1 green,
// 2 red, 3 alpha).
struct LutField {
  int shift, width, table;
};
// One packed pixel type: its size in bytes and its fields. The fields of each layout below cover
// every bit of the pixel, so an expected pixel can be put together from fields alone.
struct LutLayout {
  int type;
  int bytes;
  std::vector<LutField> fields;
};
const LutLayout kLutLayouts[] = {
    {QKPT_RGB555, 2, {{0, 5, 0}, {5, 5, 1}, {10, 5, 2}, {15, 1, 3}}},
    {QKPT_RGB565, 2, {{0, 5, 0}, {5, 6, 1}, {11, 5, 2}}},
    {QKPT_RGB24, 3, {{0, 8, 0}, {8, 8, 1}, {16, 8, 2}}},
    {QKPT_BGRA8, 4, {{0, 8, 0}, {8, 8, 1}, {16, 8, 2}, {24, 8, 3}}},
    {QKPT_BGRA8DEEP, 4, {{0, 8, 0}, {8, 8, 1}, {16, 8, 2}, {24, 8, 3}}},
    {QKPT_RGB10A2, 4, {{0, 10, 0}, {10, 10, 1}, {20, 10, 2}, {30, 2, 3}}},
    {QKPT_RGBA16, 8, {{0, 16, 0}, {16, 16, 1}, {32, 16, 2}, {48, 16, 3}}},
};

// Each pixel inside the clipped rectangle is taken apart into fields, each field is replaced by
// its table entry, and the result is compared with the pixel the function wrote. Pixels outside
// must be unchanged.
TEST(ChannelLUT, EveryLayoutMapsEachFieldThroughItsTable) {
  std::mt19937 rng(5);
  // The first rectangle overhangs an 11 x 7 bitmap on the left and at the bottom, so only columns
  // 0 to 8 of rows 2 to 6 may change; the second is the whole bitmap.
  const RECT rects[] = {{-3, 2, 9, 40}, {0, 0, 11, 7}};
  for (const LutLayout& layout : kLutLayouts) {
    for (LONG height : {7, -7}) {
      // Bit k leaves out table k: 0b0101 drops blue and red, 0b1111 drops all four, and then no
      // pixel may change. A field without a table keeps its value.
      for (int nullMask : {0, 0b0101, 0b1111}) {
        const RECT& rect = rects[nullMask == 0b0101 ? 1 : 0];
        SCOPED_TRACE(testing::Message() << "type " << layout.type << " height " << height << " null tables " << nullMask);
        // Tables of exactly 2^width entries of full-range values (packed fields keep their width).
        std::vector<std::vector<BYTE>> bytes(4);
        std::vector<std::vector<WORD>> words(4);
        const void* tables[4] = {};
        for (const LutField& f : layout.fields) {
          if (nullMask & (1 << f.table)) continue;
          if (f.width <= 8) {
            // The vector has no spare entries, so an index wider than the field would read past
            // its end. The values use the whole byte, so a 5-bit field can meet an entry such as
            // 200, of which 200 & 31 = 8 is stored.
            bytes[f.table].resize(size_t(1) << f.width);
            for (BYTE& v : bytes[f.table]) v = BYTE(rng());
            tables[f.table] = bytes[f.table].data();
          } else {
            words[f.table].resize(size_t(1) << f.width);
            for (WORD& v : words[f.table]) v = WORD(rng());
            tables[f.table] = words[f.table].data();
          }
        }
        Dib dib = RandomDib(layout.type, 11, height, unsigned(layout.type + nullMask));
        const std::vector<BYTE> before = DibPixels(dib.get());
        // The arguments go red, green, blue, alpha, while the table numbers start with blue, hence
        // 2, 1, 0, 3.
        ASSERT_EQ(QkDibChannelLUT(dib.get(), nullptr, &rect, tables[2], tables[1], tables[0], tables[3]), S_OK);
        const std::vector<BYTE> after = DibPixels(dib.get());
        const RECT clip = {std::max(rect.left, LONG(0)), rect.top, std::min(rect.right, LONG(11)), std::min(rect.bottom, LONG(7))};
        for (LONG y = 0; y < 7; ++y)
          for (LONG x = 0; x < 11; ++x) {
            const size_t at = PixelOffset(dib.get(), x, y);
            // Zeroed first because the copies fill only the pixel's 2, 3, 4 or 8 low bytes, and
            // the comparison takes all 64 bits.
            uint64_t in = 0, out = 0, want = 0;
            std::memcpy(&in, &before[at], size_t(layout.bytes));
            std::memcpy(&out, &after[at], size_t(layout.bytes));
            if (!Inside(clip, x, y)) {
              ASSERT_EQ(out, in) << x << "," << y;
              continue;
            }
            for (const LutField& f : layout.fields) {
              const uint64_t mask = (uint64_t(1) << f.width) - 1, v = (in >> f.shift) & mask;
              uint64_t mapped = v;
              if (tables[f.table]) mapped = f.width <= 8 ? bytes[f.table][v] : words[f.table][v];
              want |= (mapped & mask) << f.shift;
            }
            ASSERT_EQ(out, want) << x << "," << y;
          }
      }
    }
  }
}

TEST(ChannelLUT, RefusedTypesAndEmptyRectangles) {
  // Entry 0 is 255 and the other 255 entries are 0, so a table applied by mistake would show up as
  // changed pixels.
  const BYTE inverse[256] = {255};
  struct Case {
    int type;
    RECT rect;
    HRESULT want;
  } cases[] = {
      {QKPT_RGBAFLOAT, {0, 0, 4, 4}, E_NOTIMPL}, {QKPT_PAL8, {0, 0, 4, 4}, E_NOTIMPL},
      {QKPT_PAL4, {0, 0, 4, 4}, E_NOTIMPL},      {QKPT_GREY8, {0, 0, 4, 4}, E_NOTIMPL},
      {QKPT_GREY16, {0, 0, 4, 4}, E_NOTIMPL},    {QKPT_BGRA8, {5, 5, 9, 9}, S_OK},  // outside: nothing to do
      {QKPT_RGB24, {2, 2, 2, 4}, S_OK},
  };
  for (const Case& c : cases) {
    Dib dib = RandomDib(c.type, 4, 4, 3);
    const std::vector<BYTE> before = DibPixels(dib.get());
    EXPECT_EQ(QkDibChannelLUT(dib.get(), nullptr, &c.rect, inverse, inverse, inverse, inverse), c.want) << c.type;
    EXPECT_EQ(DibPixels(dib.get()), before) << c.type;
  }
  EXPECT_EQ(QkDibChannelLUT(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), E_POINTER);
}

// Expected pixel of the isolation, channels as numbers in memory order blue, green, red, alpha.
template <class T>
void IsolateModel(T* c, int channel, int mode) {
  // Alpha is copied to all four channels in either mode. With {10, 20, 30, 40}, channel 3 gives
  // four times 40, channel 0 spread gives four times 10, and channel 0 kept gives {10, 0, 0, 0}:
  // keeping a colour clears alpha as well.
  if (channel == 3) {
    c[0] = c[1] = c[2] = c[3];
  } else if (mode == QKDIBISOLATE_SPREAD) {
    c[0] = c[1] = c[2] = c[3] = c[channel];
  } else {
    // Saved before the clearing, which wipes the chosen channel too.
    const T keep = c[channel];
    c[0] = c[1] = c[2] = c[3] = T(0);
    c[channel] = keep;
  }
}

// The expected buffer starts as a copy of the pixels, and only those inside the rectangle go
// through the model. Comparing whole buffers then also proves that nothing outside it was touched.
TEST(IsolateChannel, KeepsOrSpreadsOneChannelInEveryWorkingKind) {
  const RECT rect = {1, 2, 8, 6};
  for (int type : {QKPT_BGRA8, QKPT_RGBA16, QKPT_RGBAFLOAT}) {
    for (int channel = 0; channel < 4; ++channel)
      for (int mode : {QKDIBISOLATE_KEEP, QKDIBISOLATE_SPREAD}) {
        SCOPED_TRACE(testing::Message() << "type " << type << " channel " << channel << " mode " << mode);
        Dib dib = RandomDib(type, 9, -7, unsigned(type * 8 + channel * 2 + mode));
        const std::vector<BYTE> before = DibPixels(dib.get());
        ASSERT_EQ(QkDibIsolateChannel(dib.get(), nullptr, &rect, 0, channel, mode, 0), S_OK);
        std::vector<BYTE> want = before;
        for (LONG y = rect.top; y < rect.bottom; ++y)
          for (LONG x = rect.left; x < rect.right; ++x) {
            BYTE* p = &want[PixelOffset(dib.get(), x, y)];
            if (type == QKPT_BGRA8) {
              IsolateModel(p, channel, mode);
            } else if (type == QKPT_RGBA16) {
              // Words, and floats below, are copied out and back because the byte buffer holds no
              // WORD or float objects to point at.
              WORD c[4];
              std::memcpy(c, p, 8);
              IsolateModel(c, channel, mode);
              std::memcpy(p, c, 8);
            } else {
              float c[4];
              std::memcpy(c, p, 16);
              IsolateModel(c, channel, mode);
              std::memcpy(p, c, 16);
            }
          }
        EXPECT_EQ(DibPixels(dib.get()), want);
      }
  }
}

TEST(IsolateChannel, PaletteAndPlainRgbBitmaps) {
  // 24-bit: red alone.
  Dib rgb = RandomDib(QKPT_RGB24, 5, 3, 9);
  std::vector<BYTE> want = DibPixels(rgb.get());
  ASSERT_EQ(QkDibIsolateChannel(rgb.get(), nullptr, nullptr, 0, 2, QKDIBISOLATE_KEEP, 0), S_OK);
  // Blue and green are the first two bytes of a pixel; red, the third, stays as it was.
  for (LONG y = 0; y < 3; ++y)
    for (LONG x = 0; x < 5; ++x) want[PixelOffset(rgb.get(), x, y)] = want[PixelOffset(rgb.get(), x, y) + 1] = 0;
  EXPECT_EQ(DibPixels(rgb.get()), want);

  // A palette bitmap stores the changed colours by the nearest entry: with pure reds in the
  // palette every pixel lands on one of them.
  RGBQUAD pal[16];
  // Reds 0, 36, up to 252, so any pure red is at most 18 away from one of these entries. The other
  // eight have at least 186 of blue and 125 of green and can't be the nearest to it.
  for (int i = 0; i < 8; ++i) pal[i] = {0, 0, BYTE(i * 36), 0};
  for (int i = 8; i < 16; ++i) pal[i] = {BYTE(130 + i * 7), BYTE(200 - i * 5), BYTE(i * 30), 0};
  Dib indexed = RandomDib(QKPT_PAL8, 6, 4, 4, pal, 16);
  ASSERT_EQ(QkDibIsolateChannel(indexed.get(), nullptr, nullptr, 0, 2, QKDIBISOLATE_KEEP, 0), S_OK);
  const std::vector<BYTE> indexes = DibPixels(indexed.get());
  for (LONG y = 0; y < 4; ++y)
    for (LONG x = 0; x < 6; ++x) {
      const BYTE index = indexes[PixelOffset(indexed.get(), x, y)];
      // Must come before the palette lookups, as pal has only 16 entries.
      ASSERT_LT(index, 16);
      EXPECT_EQ(pal[index].rgbGreen, 0);
      EXPECT_EQ(pal[index].rgbBlue, 0);
    }
}

TEST(IsolateChannel, OutOfRangeArgumentsChangeNothing) {
  Dib dib = RandomDib(QKPT_BGRA8, 4, 4, 1);
  const std::vector<BYTE> before = DibPixels(dib.get());
  // Channels run from 0 to 3 and modes from 0 to 1. The mode is checked for alpha too, although it
  // makes no difference to the result there.
  for (auto [channel, mode] : {std::pair{4, 0}, {-1, 0}, {100000, 1}, {0, 2}, {3, -1}})
    EXPECT_EQ(QkDibIsolateChannel(dib.get(), nullptr, nullptr, 0, channel, mode, 0), E_INVALIDARG) << channel << " " << mode;
  const RECT outside = {10, 10, 20, 20};
  EXPECT_EQ(QkDibIsolateChannel(dib.get(), nullptr, &outside, 0, 1, 0, 0), S_OK);
  BITMAPINFOHEADER odd = *dib.get();
  odd.biBitCount = 7;  // no pixel type
  // The copied header has no pixels behind it, so the bits are passed separately. An unknown type
  // counts as nothing to do and gives S_OK, as does the null header below, where QkDibChannelLUT
  // answers E_POINTER.
  EXPECT_EQ(QkDibIsolateChannel(&odd, QkDibPackedBits(dib.get()), nullptr, 0, 1, 0, 0), S_OK);
  EXPECT_EQ(QkDibIsolateChannel(nullptr, nullptr, nullptr, 0, 1, 0, 0), S_OK);
  EXPECT_EQ(DibPixels(dib.get()), before);
}

}  // namespace
