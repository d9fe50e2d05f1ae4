// Pixel types of the bitmap library: the integer code every image operation switches on, what a
// type looks like in a BITMAPINFOHEADER, and the bit-mask helpers.
#pragma once
#include "base/qkapi.h"

// A four-character code as the 32-bit little-endian value of its characters.
constexpr DWORD QkMakeFourCC(char a, char b, char c, char d) {
  return DWORD(BYTE(a)) | (DWORD(BYTE(b)) << 8) | (DWORD(BYTE(c)) << 16) | (DWORD(BYTE(d)) << 24);
}

// biCompression codes of the library's own bitmaps: grey scale (types 17 to 22) and deep bitmaps
// (24, 32, 64 or 128 bits per pixel: types 27, 29, 31, 32).
constexpr DWORD QK_BI_GREYSCALE = QkMakeFourCC('Q', 'K', 'G', 'S');
constexpr DWORD QK_BI_DEEP = QkMakeFourCC('Q', 'K', 'D', 'B');

// QkPixelType codes. 0 is "unsupported"; 16 to 33 are the bitmap types of the copy, set, fill and
// exchange machinery; 64 to 76 the YUV layouts. A header never classifies as 33.
enum : int {
  QKPT_NONE = 0,
  QKPT_PAL1 = 16,      // 1-bit palette index
  QKPT_GREY1 = 17,     // grey, 1 bit ("QKGS")
  QKPT_GREY2 = 18,     // grey, 2 bits
  QKPT_GREY4 = 19,     // grey, 4 bits
  QKPT_GREY8 = 20,     // grey, 8 bits
  QKPT_GREY16 = 21,    // grey, 16 bits
  QKPT_GREYFLOAT = 22, // grey, 32-bit float
  QKPT_PAL4 = 23,      // 4-bit palette index
  QKPT_PAL8 = 24,      // 8-bit palette index
  QKPT_RGB555 = 25,    // 5-5-5 in 16 bits, top bit spare
  QKPT_RGB565 = 26,    // 5-6-5 (BI_BITFIELDS)
  QKPT_RGB24 = 27,     // B, G, R bytes
  QKPT_BGRA8 = 28,     // B, G, R, A bytes (BI_RGB)
  QKPT_BGRA8DEEP = 29, // B, G, R, A bytes ("QKDB")
  QKPT_RGB10A2 = 30,   // alpha bits 30-31, red 20-29, green 10-19, blue 0-9
  QKPT_RGBA16 = 31,    // four unsigned 16-bit values, B, G, R, A
  QKPT_RGBAFLOAT = 32, // four floats, B, G, R, A
  QKPT_RGB10A2LOW = 33,// red bits 22-31, green 12-21, blue 2-11, alpha 0-1
  QKPT_FIRSTBITMAP = QKPT_PAL1,
  QKPT_LASTBITMAP = QKPT_RGB10A2LOW,
  QKPT_UYVY = 64,
  QKPT_YUYV = 65,
  QKPT_Y41B = 66,
  QKPT_I420 = 67,
  QKPT_V210 = 68,
  QKPT_P010 = 69,
  QKPT_PL10 = 70,
  QKPT_P210 = 71,
  QKPT_P410 = 72,
  QKPT_NV12 = 73,
  QKPT_YV12 = 74,
  QKPT_YV16 = 75,
  QKPT_A410 = 76,
  QKPT_FIRSTYUV = QKPT_UYVY,
  QKPT_LASTYUV = QKPT_A410,
};

// Sizes in bits of the channels c0 to c3: colour channels and alpha (or spare bits) for colour
// types; for the grey types and type 16 only c3, the grey (index) size.
struct tQKPIXELBITS {
  BYTE c0, c1, c2, c3;
};
static_assert(sizeof(tQKPIXELBITS) == 4);

// The attribute record of QkPixelTypeToBitAttribs; nothing in the library reads it.
struct tQKPIXELATTRIBS {
  DWORD cbSize;     // 64
  DWORD dwFlags;    // 0x1000 for the grey types, all bits set for every other type
  DWORD dwReserved; // 0
  DWORD dwMask;     // all bits set
  double dMin;      // 0.0
  double dMax;      // 1.0
  BYTE reserved[32];
};
static_assert(sizeof(tQKPIXELATTRIBS) == 64 && offsetof(tQKPIXELATTRIBS, dMin) == 16 &&
              offsetof(tQKPIXELATTRIBS, dMax) == 24 && offsetof(tQKPIXELATTRIBS, reserved) == 32);

// The pixel type of a header (its masks follow it for BI_BITFIELDS), or 0. Null gives 0.
QK_API int QkGetPixelType(const BITMAPINFOHEADER* header);
// 1 when biCompression is none of BI_RGB, BI_BITFIELDS, "QKDB", "QKGS" (every YUV bitmap), or
// when it is one of them but the header has no pixel type; else 0.
QK_API int QkVideo_IsCompressed(const BITMAPINFOHEADER* header);
// Fills the channel sizes of a bitmap type (16..33) and returns its bits per pixel; any other
// code (YUV included) gives four zeros and 0. A null out pointer is passed over.
QK_API int QkGetPixelBitsPerChannel(int type, tQKPIXELBITS* bits);
// The biBitCount of a type (0 when unsupported: its biCompression is then 0 and its masks zeros);
// optionally its biCompression, its attribute record (written only when attribsBytes is at least
// 64; a smaller capacity gives 0 and writes nothing there) and its red, green, blue masks (those of
// the BI_BITFIELDS types 26, 30, 33, else zeros).
QK_API int QkPixelTypeToBitAttribs(int type, DWORD* compression, tQKPIXELATTRIBS* attribs, int attribsBytes,
                                   DWORD* masks);
// Number of set bits.
QK_API int QkCountBits(DWORD value);
// count consecutive ones from bit shift (bits outside 0..31 fall away); 0 for count <= 0.
QK_API DWORD QkCreateBitMask(int shift, int count);

namespace qk {
// Bits per pixel of a bitmap type 16..33, else 0.
int PixelTypeBits(int type);
inline bool IsBitmapPixelType(int type) { return type >= QKPT_FIRSTBITMAP && type <= QKPT_LASTBITMAP; }
inline bool IsYUVPixelType(int type) { return type >= QKPT_FIRSTYUV && type <= QKPT_LASTYUV; }
}  // namespace qk
