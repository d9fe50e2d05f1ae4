// The packed bitmap: a device-independent bitmap in one movable global-memory block, locked for
// its whole life (the locked pointer is the bitmap): a 40-byte BITMAPINFOHEADER, then either
// biClrUsed colour entries (RGBQUAD) or, for BI_BITFIELDS, three 32-bit masks (red, green, blue),
// then the pixel rows, each padded to a multiple of 4 bytes. Rows run bottom-up, or top-down when
// biHeight is negative.
//
// Sizes from outside never wrap: every header the library builds satisfies the limits below,
// checked in 64 bits before anything is allocated (E_INVALIDARG otherwise).
#pragma once
#include "base/qkapi.h"
#include "image/core/bitmap/qkpixeltype.h"

namespace qk {
// Width and height (its magnitude) of a bitmap: at most 2^24 - 1, so that x times the bits of a
// pixel (at most 128) fits in 31 bits.
constexpr int64_t kDibMaxDimension = (int64_t(1) << 24) - 1;
// Pixels of a bitmap (width times height): at most 2^30.
constexpr int64_t kDibMaxPixels = int64_t(1) << 30;
// Bytes of a whole packed bitmap (header, colour table or masks, pixels): at most 2^31 - 1, so
// every byte offset inside it fits a signed 32-bit value.
constexpr int64_t kDibMaxBytes = 0x7FFFFFFF;
// Colour entries a packed bitmap of QkDibAlloc holds.
constexpr int kDibMaxColors = 256;

// Bytes per row: 4 * floor((bitCount * width + 31) / 32), in 64 bits.
inline int64_t DibStride(int64_t bitCount, int64_t width) { return 4 * ((bitCount * width + 31) / 32); }
// Colour-table entries of a header: biClrUsed, except 2^biBitCount for a BI_RGB header of 1 to 8
// bits with biClrUsed 0; BI_BITFIELDS headers have none (their 12 mask bytes stand there).
int64_t DibColorEntries(const BITMAPINFOHEADER* header);
// Bytes between the header's start and its first pixel row (biSize plus table or masks).
int64_t DibHeaderBytes(const BITMAPINFOHEADER* header);
// Rows of a bitmap: the magnitude of biHeight.
inline int64_t DibRows(const BITMAPINFOHEADER* header) {
  return header->biHeight < 0 ? -int64_t(header->biHeight) : int64_t(header->biHeight);
}
// Address of row y (0 at the top of the picture) of a bitmap whose rows start at bits with the
// given stride (0: the stride rule), bottom-up or top-down as biHeight says.
BYTE* DibRow(const BITMAPINFOHEADER* header, void* bits, int64_t stride, int64_t y);
// Whether a header (from outside) describes a packed bitmap that fits in blockBytes bytes: biSize
// at least 40, a bitmap pixel type (16..32), a width of 0 or more, the limits above, at most 2^n
// colour entries for an n-bit palette type (and at most 256 otherwise), and header, table and
// pixels (stride times rows) inside the block. S_OK or E_INVALIDARG.
HRESULT DibCheckPacked(const BITMAPINFOHEADER* header, SIZE_T blockBytes);
}  // namespace qk

// Builds a header for a pixel type, followed by its three masks (BI_BITFIELDS) or by paletteCount
// entries of the palette; the buffer must have room for them. A type of 8 bits or fewer without a
// palette and count gets 2^bits - 1 colour entries. A negative height makes a top-down header.
// S_OK; E_INVALIDARG (image bytes 0) for a null header, a type without a bit count, a negative
// width, or a size over the limits.
QK_API HRESULT QkVideo_InitBitmapInfo(BITMAPINFOHEADER* header, int type, LONG width, LONG height,
                                      const RGBQUAD* palette, int paletteCount, DWORD* imageBytes);
// QkVideo_InitBitmapInfo, then the bytes of header plus table (or masks) and of the pixels.
QK_API HRESULT QkDibInfo(DWORD* headerBytes, DWORD* imageBytes, BITMAPINFOHEADER* header, int type, LONG width,
                         LONG height, const RGBQUAD* palette, int paletteCount);
// Allocates a packed bitmap (flags bit 0: zero-filled pixels); the out pointer is null on failure.
// S_OK, E_INVALIDARG (a type without a bit count, a negative width, more than 256 colour entries,
// or a null out pointer), E_OUTOFMEMORY (no memory, or a size beyond the limits above, which
// QkVideo_InitBitmapInfo refuses with E_INVALIDARG).
QK_API HRESULT QkDibAlloc(BITMAPINFOHEADER** dib, int type, LONG width, LONG height, const RGBQUAD* palette,
                          int paletteCount, DWORD flags, DWORD callerTag);
// Unlocks and frees a packed bitmap; null does nothing. S_OK.
QK_API HRESULT QkDibFree(BITMAPINFOHEADER* dib, DWORD flags);
// First pixel row of a packed bitmap: after the header and its masks or colour table.
QK_API LPBYTE QkDibPackedBits(const BITMAPINFOHEADER* header);
// bits, or the packed bitmap's own pixels when bits is null.
QK_API LPBYTE QkDibBitsOrPacked(const BITMAPINFOHEADER* header, const void* bits);

// Exchange bytes 0 and 2 of count 4-byte entries (RGBQUAD order <-> red, green, blue, alpha) and
// clear byte 3; dest may be source.
QK_API void QkVideo_PaletteRGBAFromEntry(void* dest, const void* source, int count);
QK_API void QkVideo_PaletteEntryFromRGBA(void* dest, const void* source, int count);
// Name of a biCompression code ("RGB", "RGB (bitfields)", "RGBA", "Grayscale", else the FourCC's
// four characters), truncated to the capacity and terminated; nothing for a null destination or a
// capacity below 1. 0.
QK_API int QkVideo_GetFormatText(DWORD compression, LPWSTR dest, int cchDest);
// "<width>x<height>x<bits>" of a header. 0; nothing for a null destination or header.
QK_API int QkVideo_GetAttribsText(const BITMAPINFOHEADER* header, LPWSTR dest, int cchDest);
QK_API int QkVideo_GetAttribsTextEx(const BITMAPINFOHEADER* header, DWORD reserved, LPWSTR dest, int cchDest);

// Start-up hooks of the bitmap library (process attach calls the first two); none has an effect.
QK_API void QkDib_Initialize();
QK_API void QkVideoDSPFull_ForceExternRef();
QK_API void QkVideoDSP_ForceExternRef();
