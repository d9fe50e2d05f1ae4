// PNG images: files, module resources and memory into packed bitmaps; packed bitmaps as 8-bit RGBA
// PNG files or PNG bytes in a global block.
//
// Loaded types by colour type and depth: grey 1/2/4/8/16 → 17/18/19/20/21 (16-bit samples
// little-endian); grey with a tRNS key → 29 (8-bit) or 31 (16-bit); RGB 8 → 27, with tRNS → 29;
// RGB 16 → 31; palette 1 and 8 → 24, 2 and 4 → 23 (2-bit indices widened to 4); palette with tRNS
// → 29; grey-alpha and RGBA 8 → 29, 16 → 31. Rows come out bottom-up, colour bytes blue first.
// Images larger than the decoder limit are refused before anything is allocated.
#pragma once
#include "base/qkapi.h"
#include "base/qkresource.h"

struct QKPNGFILEOPTIONS {
  DWORD pixelType;  // 28 or 29: the file is always 8-bit RGBA
  DWORD interlace;  // non-zero: Adam7
};

// Flags bit 0: name is a file path, else a resource (type 32, then "BINARY") of the language
// handle. The out bitmap is always written (also null), except for a null path with bit 0
// (E_INVALIDARG). QK_E_FILEOPEN, QK_E_RESOURCEMISSING, QK_E_BADFORMAT (no PNG signature), E_FAIL
// (libpng error, unsupported layout), E_OUTOFMEMORY (no memory, or an image beyond what the loader
// allocates: more pixels than QkSetDecodePixelLimit allows, or a bitmap larger than
// qk::img::DecodeBudget of the file's size).
QK_API HRESULT QkLoadPngDib(HQKLANG lang, LPCWSTR name, DWORD flags, BITMAPINFOHEADER** out);
// PNG bytes in memory; the out bitmap is always written.
QK_API HRESULT QkDibFromPng(BITMAPINFOHEADER** out, const void* data, INT32 bytes);
QK_API BITMAPINFOHEADER* QkLoadResourcePngDib(HQKLANG lang, LPCWSTR name);
// Writes the bitmap as an 8-bit RGBA PNG, replacing the file only once the new one is whole.
// E_INVALIDARG (null path, header or options, an options type other than 28 or 29),
// QK_E_FILECREATE, E_FAIL (libpng or write error), or the failure of the conversion.
QK_API HRESULT QkSaveDiskPngDib(LPCWSTR path, BITMAPINFOHEADER* header, const void* bits,
                                const QKPNGFILEOPTIONS* options);
// The PNG bytes in a new locked movable global block (out pointer; freed with GlobalUnlock and
// GlobalFree of its GlobalHandle) and their count. The out pointer is cleared first.
QK_API HRESULT QkSaveMemPngDib(void** out, DWORD* bytes, BITMAPINFOHEADER* header, const void* bits,
                               const QKPNGFILEOPTIONS* options);
