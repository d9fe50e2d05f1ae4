// Pixel types: classification of headers and the description of each type.
#include "image/core/bitmap/qkpixeltype.h"

#include <cstring>

namespace {

// Maps bitmap headers to pixel type numbers, and type numbers back to layout descriptions. One
// table covers the RGB, grey and palette types, another the YUV ones; each is indexed by the type
// less the first type of its range. Classifying a header goes the other way, through switches on
// compression and bit count, and searches only the YUV table. A change to a bitmap type therefore
// has to be made in both the table and the switches.
struct PixelTypeRow {
  DWORD compression;
  WORD bitCount;
  DWORD masks[3];
  tQKPIXELBITS bits;
};

constexpr DWORD kMasks565[3] = {0xF800, 0x07E0, 0x001F};
constexpr DWORD kMasks1010102[3] = {0x3FF00000, 0x000FFC00, 0x000003FF};

// Types 16 to 33, in order.
constexpr PixelTypeRow kBitmapTypes[] = {
    {BI_RGB, 1, {}, {0, 0, 0, 1}},
    {QK_BI_GREYSCALE, 1, {}, {0, 0, 0, 1}},
    {QK_BI_GREYSCALE, 2, {}, {0, 0, 0, 2}},
    {QK_BI_GREYSCALE, 4, {}, {0, 0, 0, 4}},
    {QK_BI_GREYSCALE, 8, {}, {0, 0, 0, 8}},
    {QK_BI_GREYSCALE, 16, {}, {0, 0, 0, 16}},
    {QK_BI_GREYSCALE, 32, {}, {0, 0, 0, 32}},
    {BI_RGB, 4, {}, {8, 8, 8, 0}},
    {BI_RGB, 8, {}, {8, 8, 8, 0}},
    {BI_RGB, 16, {}, {5, 5, 5, 1}},
    {BI_BITFIELDS, 16, {kMasks565[0], kMasks565[1], kMasks565[2]}, {5, 6, 5, 0}},
    {BI_RGB, 24, {}, {8, 8, 8, 0}},
    {BI_RGB, 32, {}, {8, 8, 8, 8}},
    {QK_BI_DEEP, 32, {}, {8, 8, 8, 8}},
    {BI_BITFIELDS, 32, {kMasks1010102[0], kMasks1010102[1], kMasks1010102[2]}, {10, 10, 10, 2}},
    {QK_BI_DEEP, 64, {}, {16, 16, 16, 16}},
    {QK_BI_DEEP, 128, {}, {32, 32, 32, 32}},
    {BI_BITFIELDS, 32, {kMasks1010102[0], kMasks1010102[1], kMasks1010102[2]}, {10, 10, 10, 2}},
};
// Checks the number of rows, not their order: a row in the wrong place would compile and describe
// the wrong type.
static_assert(sizeof(kBitmapTypes) / sizeof(kBitmapTypes[0]) == QKPT_LASTBITMAP - QKPT_FIRSTBITMAP + 1);

// Types 64 to 76: FourCC and nominal bit count.
struct YUVRow {
  DWORD fourcc;
  // Bits per pixel averaged over the frame: NV12 has 8 bits of luma and 4 of chroma for each
  // pixel, so 12.
  WORD bitCount;
};
constexpr YUVRow kYUVTypes[] = {
    {QkMakeFourCC('U', 'Y', 'V', 'Y'), 16}, {QkMakeFourCC('Y', 'U', 'Y', 'V'), 16},
    {QkMakeFourCC('Y', '4', '1', 'B'), 12}, {QkMakeFourCC('I', '4', '2', '0'), 12},
    {QkMakeFourCC('v', '2', '1', '0'), 20}, {QkMakeFourCC('P', '0', '1', '0'), 15},
    {QkMakeFourCC('P', 'L', '1', '0'), 15}, {QkMakeFourCC('P', '2', '1', '0'), 20},
    {QkMakeFourCC('P', '4', '1', '0'), 30}, {QkMakeFourCC('N', 'V', '1', '2'), 12},
    {QkMakeFourCC('Y', 'V', '1', '2'), 12}, {QkMakeFourCC('Y', 'V', '1', '6'), 16},
    {QkMakeFourCC('A', '4', '1', '0'), 46},
};
static_assert(sizeof(kYUVTypes) / sizeof(kYUVTypes[0]) == QKPT_LASTYUV - QKPT_FIRSTYUV + 1);

}  // namespace

int qk::PixelTypeBits(int type) { return IsBitmapPixelType(type) ? kBitmapTypes[type - QKPT_FIRSTBITMAP].bitCount : 0; }

QK_API int QkGetPixelType(const BITMAPINFOHEADER* header) {
  if (!header) return QKPT_NONE;
  const WORD bits = header->biBitCount;
  switch (header->biCompression) {
    case BI_RGB:
      switch (bits) {
        case 1: return QKPT_PAL1;
        case 4: return QKPT_PAL4;
        case 8: return QKPT_PAL8;
        case 16: return QKPT_RGB555;
        case 24: return QKPT_RGB24;
        case 32: return QKPT_BGRA8;
      }
      return QKPT_NONE;
    case BI_BITFIELDS: {
      DWORD masks[3];
      // The masks are read from directly behind the header, so the caller must supply 12 more
      // bytes for this compression, whatever the bit count.
      std::memcpy(masks, header + 1, sizeof masks);
      // Only the number of set bits counts, not their position: 0xF800, 0x07E0, 0x001F give 5, 6,
      // 5 and so QKPT_RGB565.
      const int r = QkCountBits(masks[0]), g = QkCountBits(masks[1]), b = QkCountBits(masks[2]);
      if (bits == 16 && r == 5 && b == 5 && (g == 5 || g == 6)) return g == 5 ? QKPT_RGB555 : QKPT_RGB565;
      if (bits == 32 && r == g && g == b && (r == 8 || r == 10)) return r == 8 ? QKPT_BGRA8 : QKPT_RGB10A2;
      return QKPT_NONE;
    }
    case QK_BI_GREYSCALE:
      switch (bits) {
        case 1: return QKPT_GREY1;
        case 2: return QKPT_GREY2;
        case 4: return QKPT_GREY4;
        case 8: return QKPT_GREY8;
        case 16: return QKPT_GREY16;
        case 32: return QKPT_GREYFLOAT;
      }
      return QKPT_NONE;
    case QK_BI_DEEP:
      switch (bits) {
        case 24: return QKPT_RGB24;
        case 32: return QKPT_BGRA8DEEP;
        case 64: return QKPT_RGBA16;
        case 128: return QKPT_RGBAFLOAT;
      }
      return QKPT_NONE;
  }
  // Other compressions are compared as exact FourCCs, ignoring the bit count. NV12 is at index 9
  // and gives 64 + 9 = 73.
  for (int i = 0; i <= QKPT_LASTYUV - QKPT_FIRSTYUV; ++i)
    if (kYUVTypes[i].fourcc == header->biCompression) return QKPT_FIRSTYUV + i;
  return QKPT_NONE;
}

// A YUV FourCC counts as compressed here although QkGetPixelType knows it, and so does a plain
// layout with an unlisted bit count, such as BI_RGB with 12.
QK_API int QkVideo_IsCompressed(const BITMAPINFOHEADER* header) {
  if (!header) return 1;
  switch (header->biCompression) {
    case BI_RGB:
    case BI_BITFIELDS:
    case QK_BI_DEEP:
    case QK_BI_GREYSCALE:
      return QkGetPixelType(header) == QKPT_NONE ? 1 : 0;
  }
  return 1;
}

QK_API int QkGetPixelBitsPerChannel(int type, tQKPIXELBITS* bits) {
  const bool known = qk::IsBitmapPixelType(type);
  // Palette types report the channel sizes of their colours, not of the stored index: type 23
  // gives 8, 8, 8, 0 but returns 4.
  if (bits) *bits = known ? kBitmapTypes[type - QKPT_FIRSTBITMAP].bits : tQKPIXELBITS{};
  return known ? kBitmapTypes[type - QKPT_FIRSTBITMAP].bitCount : 0;
}

QK_API int QkPixelTypeToBitAttribs(int type, DWORD* compression, tQKPIXELATTRIBS* attribs, int attribsBytes,
                                   DWORD* masks) {
  DWORD code = 0;
  int bitCount = 0;
  const DWORD* typeMasks = nullptr;
  if (qk::IsBitmapPixelType(type)) {
    const PixelTypeRow& row = kBitmapTypes[type - QKPT_FIRSTBITMAP];
    code = row.compression;
    bitCount = row.bitCount;
    if (code == BI_BITFIELDS) typeMasks = row.masks;
  } else if (qk::IsYUVPixelType(type)) {
    code = kYUVTypes[type - QKPT_FIRSTYUV].fourcc;
    bitCount = kYUVTypes[type - QKPT_FIRSTYUV].bitCount;
  }
  // Compression and masks are written before the size check below, so they are set even when that
  // returns 0. An unknown type also stores 0, the value of BI_RGB, so only the return value tells
  // the two apart.
  if (compression) *compression = code;
  if (masks) {
    for (int i = 0; i < 3; ++i) masks[i] = typeMasks ? typeMasks[i] : 0;
  }
  if (attribs && bitCount) {
    // The cast keeps the comparison signed; a negative size would otherwise become a huge unsigned
    // one and pass.
    if (attribsBytes < int(sizeof(tQKPIXELATTRIBS))) return 0;
    tQKPIXELATTRIBS a{};
    a.cbSize = sizeof a;
    a.dwFlags = (type >= QKPT_GREY1 && type <= QKPT_GREYFLOAT) ? 0x1000u : 0xFFFFFFFFu;
    a.dwReserved = 0;
    a.dwMask = 0xFFFFFFFFu;
    a.dMin = 0.0;
    a.dMax = 1.0;
    *attribs = a;
  }
  return bitCount;
}

QK_API int QkCountBits(DWORD value) { return __builtin_popcount(value); }

QK_API DWORD QkCreateBitMask(int shift, int count) {
  if (count <= 0 || shift >= 32) return 0;
  const uint64_t ones = count >= 64 ? ~uint64_t(0) : (uint64_t(1) << count) - 1;
  // A negative shift drops low bits: shift -2 with count 5 gives 0x1F >> 2 = 7. Shifting by 64 or
  // more is undefined, so that case is answered first.
  if (shift < 0) return shift <= -64 ? 0 : DWORD(ones >> -shift);
  // Working in 64 bits lets ones pass the top and be cut off: shift 30 with count 4 gives
  // 0xC0000000.
  return DWORD(ones << shift);
}
