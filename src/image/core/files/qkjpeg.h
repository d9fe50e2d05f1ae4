// JPEG images: baseline and progressive files, resources and memory into packed bitmaps (grey →
// type 20, colour → type 27 in blue-green-red order, CMYK and YCCK converted to colour; rows
// bottom-up); packed bitmaps as JPEG files or into a growing global block; THM thumbnails (a JPEG
// with a fixed set of EXIF tags); lossless rotation by multiples of 90 degrees.
//
// libjpeg's errors never end the process: each object carries its own jump target, and its
// messages are formatted and dropped. Files are replaced only once the new content is whole.
#pragma once
#include "base/qkapi.h"
#include "base/qkresource.h"

// First field: 1 for a progressive file, 0 for a sequential one (written on success only).
struct QKLOADJPEGINFO {
  DWORD progressive;
};

struct QKJPEGFILEOPTIONS {
  DWORD quality;          // 1..100 (libjpeg clamps), baseline tables
  DWORD progressive;      // non-zero: progressive
  DWORD horizontalOnly;   // non-zero: chroma halved horizontally only (2×1)
};

#define QK_S_NOROTATION ((HRESULT)0x0004E001)

// Flags bit 0: the name is a file path, else a resource (type 31, then "BINARY"). The out bitmap
// is always written. QK_E_FILEOPEN, QK_E_RESOURCEMISSING, QK_E_BADFORMAT (not a JPEG, unusable
// header, decoder error), E_OUTOFMEMORY: no memory, or an image beyond what the loader allocates
// (more pixels than QkSetDecodePixelLimit allows, or more than a file of its size can hold: the
// budget of qk::img::DecodeBudget for the bitmap and again for the decoder's own arrays).
QK_API HRESULT QkLoadJpegDib(HQKLANG lang, LPCWSTR name, DWORD flags, BITMAPINFOHEADER** out,
                             QKLOADJPEGINFO* info);
QK_API BITMAPINFOHEADER* QkLoadDiskJpegDib(LPCWSTR path);
QK_API HRESULT QkLoadDiskJpegDibEx(LPCWSTR path, BITMAPINFOHEADER** out, QKLOADJPEGINFO* info);
QK_API BITMAPINFOHEADER* QkLoadResourceJpegDib(HQKLANG lang, LPCWSTR name);
QK_API HRESULT QkLoadResourceJpegDibEx(HQKLANG lang, LPCWSTR name, BITMAPINFOHEADER** out);
// E_INVALIDARG (out untouched) for null data or a count of 0.
QK_API HRESULT QkLoadMemJpegDib(const void* data, DWORD bytes, BITMAPINFOHEADER** out);
// Options null: quality 75, sequential, 2×2 chroma. QK_E_FILEOPEN (cannot create), E_FAIL
// (encoder or write error), or the conversion's failure.
QK_API HRESULT QkSaveDiskJpegDib(LPCWSTR path, BITMAPINFOHEADER* header, const void* bits,
                                 const QKJPEGFILEOPTIONS* options);
// Encodes the rectangle (null: the whole source; the source's own stride, 0 for the rule) into
// *block, a locked movable global block of *capacity bytes (null: one of w×h/2 + 900 bytes is
// made), doubling the block and encoding again when it fills up, up to 16×w×h + 900 bytes. The
// caller owns the block in every outcome. E_INVALIDARG, E_OUTOFMEMORY, E_FAIL (still too small
// at the limit, or an encoder error).
QK_API HRESULT QkSaveMemJpegDib(void** block, DWORD* capacity, DWORD* bytes, BITMAPINFOHEADER* header,
                                const void* bits, const QKJPEGFILEOPTIONS* options, const RECT* rect,
                                INT32 stride);
// A JPEG (options null: quality 75, sequential, 2×1 chroma) with an EXIF segment of the default
// thumbnail tags (the pixel dimensions the bitmap's) and the five texts. E_INVALIDARG for a null
// text.
QK_API HRESULT QkSaveDiskTHMDib(LPCWSTR path, LPCWSTR make, LPCWSTR model, LPCWSTR software,
                                LPCWSTR dateTimeOriginal, LPCWSTR dateTimeDigitized, BITMAPINFOHEADER* header,
                                const void* bits, const QKJPEGFILEOPTIONS* options);
// Rotates clockwise without recompression (edge blocks that cannot move losslessly are trimmed;
// every marker is kept). Source and destination may be one path. E_INVALIDARG (not a multiple of
// 90), QK_S_NOROTATION (a multiple of 360: nothing touched), QK_E_FILEOPEN, QK_E_BADFORMAT (image
// too large), −1 (libjpeg cannot transform the source, or the destination cannot be written).
QK_API HRESULT QkLosslessRotateJPG(LPCWSTR source, LPCWSTR destination, DWORD degrees);

namespace qk::img {
// Adds the EXIF segment of a THM file written at `path`: the default thumbnail tags with the
// given pixel dimensions, then Make, Model, Software, DateTimeOriginal and DateTimeDigitized from
// texts[0..4]. The metadata subsystem registers it at start-up.
using ThmExifWriter = HRESULT (*)(LPCWSTR path, const LPCWSTR texts[5], LONG width, LONG height);
void RegisterThmExifWriter(ThmExifWriter writer);
}  // namespace qk::img
