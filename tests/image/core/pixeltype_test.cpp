// Pixel types: the table of every code, classification of headers, bit masks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkpixeltype.h"

namespace {

// Runs the pixel-type functions against a table with one row per code, first from the code to its
// attributes, channel widths and header, then back by classifying the header just built. The
// remaining tests feed those functions codes outside the table, a short attribute buffer and
// hand-made headers, and try the bit helpers at their limits. The tests share only constants, so
// their order does not matter.
constexpr DWORD kQKGS = QkMakeFourCC('Q', 'K', 'G', 'S');
constexpr DWORD kQKDB = QkMakeFourCC('Q', 'K', 'D', 'B');

struct TypeRow {
  // Codes up to 33 are treated below as bitmap types and codes from 64 as YUV; several
  // expectations branch on that split.
  int type;
  DWORD compression;
  int bitCount;
  DWORD masks[3];
  // Rows 16 to 22 carry their whole depth in c3. The palette rows 23 and 24 expect 8, 8, 8, 0, the
  // widths of a colour table entry and not of the index.
  BYTE c0, c1, c2, c3;
  // Differs from type only for 33: its compression, bit count and masks equal those of 30, so a
  // header cannot tell the two apart.
  int classifiedAs;    // what a header built for the type classifies as
  // Up to 8 bits this is the highest index, not the number of entries: 4 bits give 15 and 8 bits
  // give 255. Deeper types have 0.
  DWORD defaultColors; // biClrUsed without a palette
};

// The pixel-type table, written out from the type descriptions.
const TypeRow kTypeRows[] = {
    {16, BI_RGB, 1, {}, 0, 0, 0, 1, 16, 1},
    {17, kQKGS, 1, {}, 0, 0, 0, 1, 17, 1},
    {18, kQKGS, 2, {}, 0, 0, 0, 2, 18, 3},
    {19, kQKGS, 4, {}, 0, 0, 0, 4, 19, 15},
    {20, kQKGS, 8, {}, 0, 0, 0, 8, 20, 255},
    {21, kQKGS, 16, {}, 0, 0, 0, 16, 21, 0},
    {22, kQKGS, 32, {}, 0, 0, 0, 32, 22, 0},
    {23, BI_RGB, 4, {}, 8, 8, 8, 0, 23, 15},
    {24, BI_RGB, 8, {}, 8, 8, 8, 0, 24, 255},
    {25, BI_RGB, 16, {}, 5, 5, 5, 1, 25, 0},
    {26, BI_BITFIELDS, 16, {0xF800, 0x07E0, 0x001F}, 5, 6, 5, 0, 26, 0},
    {27, BI_RGB, 24, {}, 8, 8, 8, 0, 27, 0},
    {28, BI_RGB, 32, {}, 8, 8, 8, 8, 28, 0},
    {29, kQKDB, 32, {}, 8, 8, 8, 8, 29, 0},
    {30, BI_BITFIELDS, 32, {0x3FF00000, 0x000FFC00, 0x000003FF}, 10, 10, 10, 2, 30, 0},
    {31, kQKDB, 64, {}, 16, 16, 16, 16, 31, 0},
    {32, kQKDB, 128, {}, 32, 32, 32, 32, 32, 0},
    {33, BI_BITFIELDS, 32, {0x3FF00000, 0x000FFC00, 0x000003FF}, 10, 10, 10, 2, 30, 0},
    {64, QkMakeFourCC('U', 'Y', 'V', 'Y'), 16, {}, 0, 0, 0, 0, 64, 0},
    {65, QkMakeFourCC('Y', 'U', 'Y', 'V'), 16, {}, 0, 0, 0, 0, 65, 0},
    {66, QkMakeFourCC('Y', '4', '1', 'B'), 12, {}, 0, 0, 0, 0, 66, 0},
    {67, QkMakeFourCC('I', '4', '2', '0'), 12, {}, 0, 0, 0, 0, 67, 0},
    {68, QkMakeFourCC('v', '2', '1', '0'), 20, {}, 0, 0, 0, 0, 68, 0},
    {69, QkMakeFourCC('P', '0', '1', '0'), 15, {}, 0, 0, 0, 0, 69, 0},
    {70, QkMakeFourCC('P', 'L', '1', '0'), 15, {}, 0, 0, 0, 0, 70, 0},
    {71, QkMakeFourCC('P', '2', '1', '0'), 20, {}, 0, 0, 0, 0, 71, 0},
    {72, QkMakeFourCC('P', '4', '1', '0'), 30, {}, 0, 0, 0, 0, 72, 0},
    {73, QkMakeFourCC('N', 'V', '1', '2'), 12, {}, 0, 0, 0, 0, 73, 0},
    {74, QkMakeFourCC('Y', 'V', '1', '2'), 12, {}, 0, 0, 0, 0, 74, 0},
    {75, QkMakeFourCC('Y', 'V', '1', '6'), 16, {}, 0, 0, 0, 0, 75, 0},
    {76, QkMakeFourCC('A', '4', '1', '0'), 46, {}, 0, 0, 0, 0, 76, 0},
};

// A header with its masks behind it.
struct HeaderWithMasks {
  BITMAPINFOHEADER h;
  // Must follow h without a gap, because the classifier receives only a pointer to h and finds the
  // masks directly behind it.
  DWORD masks[3];
};

HeaderWithMasks MakeHeader(DWORD compression, WORD bits, DWORD r = 0, DWORD g = 0, DWORD b = 0) {
  HeaderWithMasks x{};
  // Covers the header alone; the masks are not counted in it, even for BI_BITFIELDS.
  x.h.biSize = 40;
  x.h.biWidth = 4;
  x.h.biHeight = 4;
  x.h.biPlanes = 1;
  x.h.biBitCount = bits;
  x.h.biCompression = compression;
  x.masks[0] = r;
  x.masks[1] = g;
  x.masks[2] = b;
  return x;
}

TEST(PixelTypes, EveryCodeDescribesAndBuildsItsHeader) {
  for (const TypeRow& row : kTypeRows) {
    SCOPED_TRACE(row.type);
    // Starts from nonzero values because many rows expect zeros, which an output left unwritten
    // would otherwise match.
    DWORD compression = 0xDEAD, masks[3] = {1, 1, 1};
    tQKPIXELATTRIBS attribs;
    std::memset(&attribs, 0xCC, sizeof attribs);
    EXPECT_EQ(QkPixelTypeToBitAttribs(row.type, &compression, &attribs, sizeof attribs, masks), row.bitCount);
    EXPECT_EQ(compression, row.compression);
    EXPECT_EQ(masks[0], row.masks[0]);
    EXPECT_EQ(masks[1], row.masks[1]);
    EXPECT_EQ(masks[2], row.masks[2]);
    EXPECT_EQ(attribs.cbSize, 64u);
    EXPECT_EQ(attribs.dwFlags, (row.type >= 17 && row.type <= 22) ? 0x1000u : 0xFFFFFFFFu);
    EXPECT_EQ(attribs.dwReserved, 0u);
    EXPECT_EQ(attribs.dwMask, 0xFFFFFFFFu);
    EXPECT_EQ(attribs.dMin, 0.0);
    EXPECT_EQ(attribs.dMax, 1.0);
    EXPECT_EQ(std::vector<BYTE>(attribs.reserved, attribs.reserved + 32), std::vector<BYTE>(32, 0));

    tQKPIXELBITS bits{9, 9, 9, 9};
    const bool bitmapType = row.type <= 33;
    // Returns 0 for YUV codes although the call above gives their bit count: type 73 yields 12
    // there and 0 here.
    EXPECT_EQ(QkGetPixelBitsPerChannel(row.type, &bits), bitmapType ? row.bitCount : 0);
    EXPECT_EQ(bits.c0, row.c0);
    EXPECT_EQ(bits.c1, row.c1);
    EXPECT_EQ(bits.c2, row.c2);
    EXPECT_EQ(bits.c3, row.c3);

    // Room for the header and 256 colour entries of 4 bytes; the 12 bytes of masks fit in the same
    // space.
    alignas(8) BYTE buffer[40 + 1024] = {};
    auto* h = reinterpret_cast<BITMAPINFOHEADER*>(buffer);
    DWORD image = 0;
    // With no palette passed, biClrUsed has to come from the type's default. A failure here ends
    // the whole test, as the checks below read the header.
    ASSERT_EQ(QkVideo_InitBitmapInfo(h, row.type, 16, 8, nullptr, 0, &image), S_OK);
    EXPECT_EQ(h->biSize, 40u);
    EXPECT_EQ(h->biPlanes, 1);
    EXPECT_EQ(h->biBitCount, row.bitCount);
    EXPECT_EQ(h->biCompression, row.compression);
    EXPECT_EQ(h->biClrUsed, row.defaultColors);
    EXPECT_EQ(h->biSizeImage, image);
    EXPECT_EQ(QkGetPixelType(h), row.classifiedAs);
    EXPECT_EQ(QkVideo_IsCompressed(h), row.type >= 64 ? 1 : 0);
    if (row.compression == BI_BITFIELDS) {
      EXPECT_EQ(std::memcmp(h + 1, row.masks, 12), 0);
    }
  }
}

TEST(PixelTypes, UnsupportedCodesHaveNothing) {
  // Includes the neighbours of both valid ranges: 15 and 34 around 16 to 33, 63 and 77 around 64
  // to 76.
  for (int type : {-1, 0, 1, 15, 34, 63, 77, 1000}) {
    SCOPED_TRACE(type);
    DWORD compression = 0xDEAD, masks[3] = {1, 1, 1};
    tQKPIXELATTRIBS attribs;
    std::memset(&attribs, 0xCC, sizeof attribs);
    EXPECT_EQ(QkPixelTypeToBitAttribs(type, &compression, &attribs, sizeof attribs, masks), 0);
    EXPECT_EQ(compression, 0u);
    EXPECT_EQ(masks[0] | masks[1] | masks[2], 0u);
    // Unlike compression and the masks, which are zeroed, the attributes stay untouched for an
    // unknown code.
    EXPECT_EQ(attribs.cbSize, 0xCCCCCCCCu);
    tQKPIXELBITS bits{9, 9, 9, 9};
    EXPECT_EQ(QkGetPixelBitsPerChannel(type, &bits), 0);
    EXPECT_EQ(bits.c0 | bits.c1 | bits.c2 | bits.c3, 0);
    // Has no space behind it for masks or colours, so the refusal must come before anything is
    // written there.
    BITMAPINFOHEADER h{};
    DWORD image = 7;
    EXPECT_EQ(QkVideo_InitBitmapInfo(&h, type, 4, 4, nullptr, 0, &image), E_INVALIDARG);
    EXPECT_EQ(image, 0u);
  }
  DWORD image = 7;
  // Type 28 is valid, so the null header alone causes the refusal.
  EXPECT_EQ(QkVideo_InitBitmapInfo(nullptr, 28, 4, 4, nullptr, 0, &image), E_INVALIDARG);
  EXPECT_EQ(image, 0u);
}

TEST(PixelTypes, SmallAttributeCapacityWritesNothingThere) {
  tQKPIXELATTRIBS attribs;
  std::memset(&attribs, 0xCC, sizeof attribs);
  DWORD compression = 0, masks[3] = {};
  // One byte short of the 64 needed. The result is 0, yet compression and masks are still filled
  // in, so 0 does not mean that no output was written.
  EXPECT_EQ(QkPixelTypeToBitAttribs(30, &compression, &attribs, 63, masks), 0);
  EXPECT_EQ(attribs.cbSize, 0xCCCCCCCCu);
  EXPECT_EQ(compression, DWORD(BI_BITFIELDS));
  EXPECT_EQ(masks[0], 0x3FF00000u);
  // Null outputs are simply skipped: a capacity of 0 is no failure when there is no attribute
  // buffer.
  EXPECT_EQ(QkPixelTypeToBitAttribs(30, nullptr, nullptr, 0, nullptr), 32);
}

TEST(PixelTypes, HeadersClassifyByCompressionAndBitCount) {
  struct Case {
    HeaderWithMasks header;
    int type;
  };
  // For BI_BITFIELDS the bits set in each mask decide, together with the bit count: 0xF800,
  // 0x07E0, 0x07E0 counts 5, 6, 6 and matches nothing, while 8, 8, 8 is type 28 at 32 bits but
  // nothing at 24.
  const Case cases[] = {
      {MakeHeader(BI_RGB, 1), 16},
      {MakeHeader(BI_RGB, 2), 0},
      {MakeHeader(BI_RGB, 4), 23},
      {MakeHeader(BI_RGB, 8), 24},
      {MakeHeader(BI_RGB, 16), 25},
      {MakeHeader(BI_RGB, 24), 27},
      {MakeHeader(BI_RGB, 32), 28},
      {MakeHeader(BI_RGB, 64), 0},
      {MakeHeader(BI_BITFIELDS, 16, 0x7C00, 0x03E0, 0x001F), 25},
      {MakeHeader(BI_BITFIELDS, 16, 0x001F, 0x07E0, 0xF800), 26},  // only the bit counts matter
      {MakeHeader(BI_BITFIELDS, 16, 0xF800, 0x07E0, 0x07E0), 0},
      {MakeHeader(BI_BITFIELDS, 32, 0xFF0000, 0xFF00, 0xFF), 28},
      {MakeHeader(BI_BITFIELDS, 32, 0x3FF00000, 0xFFC00, 0x3FF), 30},
      {MakeHeader(BI_BITFIELDS, 32, 0xFFC00000, 0x3FF000, 0xFFC), 30},  // type 33's layout reads as 30
      {MakeHeader(BI_BITFIELDS, 24, 0xFF0000, 0xFF00, 0xFF), 0},
      {MakeHeader(kQKGS, 1), 17},
      {MakeHeader(kQKGS, 2), 18},
      {MakeHeader(kQKGS, 4), 19},
      {MakeHeader(kQKGS, 8), 20},
      {MakeHeader(kQKGS, 16), 21},
      {MakeHeader(kQKGS, 32), 22},
      {MakeHeader(kQKGS, 24), 0},
      {MakeHeader(kQKDB, 16), 0},
      {MakeHeader(kQKDB, 24), 27},
      {MakeHeader(kQKDB, 32), 29},
      {MakeHeader(kQKDB, 64), 31},
      {MakeHeader(kQKDB, 128), 32},
      {MakeHeader(QkMakeFourCC('U', 'Y', 'V', 'Y'), 0), 64},  // YUV codes whatever the bit count
      {MakeHeader(QkMakeFourCC('A', '4', '1', '0'), 99), 76},
      {MakeHeader(QkMakeFourCC('I', 'Y', 'U', 'V'), 12), 0},
      {MakeHeader(1 /* BI_RLE8 */, 8), 0},
      {MakeHeader(QkMakeFourCC('M', 'J', 'P', 'G'), 24), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.header.h.biCompression << std::dec << " "
                                    << c.header.h.biBitCount);
    EXPECT_EQ(QkGetPixelType(&c.header.h), c.type);
    const DWORD comp = c.header.h.biCompression;
    // Under these four codes a header counts as compressed exactly when it has no type, as BI_RGB
    // at 2 bits. Any other code counts as compressed even when its type is known, as UYVY with 64.
    const bool own = comp == BI_RGB || comp == BI_BITFIELDS || comp == kQKGS || comp == kQKDB;
    EXPECT_EQ(QkVideo_IsCompressed(&c.header.h), own ? (c.type == 0 ? 1 : 0) : 1);
  }
  EXPECT_EQ(QkGetPixelType(nullptr), 0);
}

TEST(PixelTypes, BitCountsAndMasks) {
  EXPECT_EQ(QkCountBits(0), 0);
  EXPECT_EQ(QkCountBits(0xFFFFFFFFu), 32);
  EXPECT_EQ(QkCountBits(0x3FF00000u), 10);
  struct Case {
    int shift, count;
    DWORD mask;
  };
  // The mask covers bits shift to shift + count - 1, cut to 0 to 31: shift 28 with count 8 keeps
  // bits 28 to 31, and shift -2 with count 4 keeps bits 0 and 1, giving 0x3. Shifts or counts of
  // 32 and more need care, since C++ leaves shifting a 32-bit value that far undefined.
  const Case cases[] = {
      {20, 10, 0x3FF00000u}, {4, 0, 0},        {4, -3, 0},        {0, 32, 0xFFFFFFFFu}, {0, 40, 0xFFFFFFFFu},
      {28, 8, 0xF0000000u},  {31, 1, 0x80000000u}, {32, 4, 0},    {0, 1, 1},            {-2, 4, 0x3u},
      {-70, 4, 0},           {10, 10, 0xFFC00u},
  };
  for (const Case& c : cases) EXPECT_EQ(QkCreateBitMask(c.shift, c.count), c.mask) << c.shift << " " << c.count;
}

}  // namespace
