// Packed bitmaps: headers, allocation, locating the pixels, palette entries and format texts.
#include "image/core/bitmap/qkdib.h"

#include <cstring>

#include "base/qkconvert.h"
#include "base/qkformat.h"
#include "image/core/bitmap/qkyuvlayout.h"

namespace {

// Builds, checks, addresses and frees bitmaps whose header, colour table or masks, and pixels
// share one block. The header is the single source of truth: table size, first pixel and row order
// are worked out from it on each call, so the builder and the later readers must count the table
// alike. Allocation fills a header in a local buffer, sizes the block from it and copies it in.
// The remaining functions reorder palette bytes and write short descriptive texts.
constexpr int64_t kHeaderSize = sizeof(BITMAPINFOHEADER);
constexpr int64_t kMaskBytes = 12;

// Widens before negating, since -2^31 has no positive counterpart in a LONG.
int64_t Magnitude(LONG v) { return v < 0 ? -int64_t(v) : int64_t(v); }

// The side limits are tested first, which keeps the product below 2^48. A bitmap can pass them and
// still fail on area: 40000 x 40000 is 1,600,000,000 pixels, over 2^30. Rows must arrive as a
// magnitude, because a negative count is not refused here.
bool WithinLimits(int64_t width, int64_t rows) {
  return width >= 0 && width <= qk::kDibMaxDimension && rows <= qk::kDibMaxDimension &&
         width * rows <= qk::kDibMaxPixels;
}

}  // namespace

int64_t qk::DibColorEntries(const BITMAPINFOHEADER* header) {
  if (header->biCompression == BI_BITFIELDS) return 0;
  if (header->biCompression == BI_RGB && header->biClrUsed == 0 && header->biBitCount >= 1 &&
      header->biBitCount <= 8)
    return int64_t(1) << header->biBitCount;
  return header->biClrUsed;
}

int64_t qk::DibHeaderBytes(const BITMAPINFOHEADER* header) {
  // The masks sit directly behind a 40-byte header, so the pixels start at byte 52 and biClrUsed
  // is ignored.
  if (header->biCompression == BI_BITFIELDS) return kHeaderSize + kMaskBytes;
  return int64_t(header->biSize) + 4 * DibColorEntries(header);
}

BYTE* qk::DibRow(const BITMAPINFOHEADER* header, void* bits, int64_t stride, int64_t y) {
  if (!stride) stride = DibStride(header->biBitCount, header->biWidth);
  // Bottom-up bitmaps store the picture's last row first: with a height of 10, y = 0 is stored row
  // 9 and y = 9 is stored row 0.
  const int64_t row = header->biHeight < 0 ? y : DibRows(header) - 1 - y;
  return static_cast<BYTE*>(bits) + row * stride;
}

HRESULT qk::DibCheckPacked(const BITMAPINFOHEADER* header, SIZE_T blockBytes) {
  // The block size is tested before biSize is read, so a block shorter than the header is never
  // dereferenced.
  if (!header || blockBytes < SIZE_T(kHeaderSize) || header->biSize < kHeaderSize || header->biSize > blockBytes)
    return E_INVALIDARG;
  // A larger header is refused with masks because DibHeaderBytes counts a fixed 52 bytes for this
  // case.
  if (header->biCompression == BI_BITFIELDS &&
      (header->biSize != kHeaderSize || blockBytes < SIZE_T(kHeaderSize + kMaskBytes)))
    return E_INVALIDARG;
  const int type = QkGetPixelType(header);
  if (!IsBitmapPixelType(type) || !WithinLimits(header->biWidth, DibRows(header))) return E_INVALIDARG;
  if (DibColorEntries(header) > kDibMaxColors) return E_INVALIDARG;
  const int64_t bytes = DibHeaderBytes(header) + DibStride(header->biBitCount, header->biWidth) * DibRows(header);
  if (bytes > kDibMaxBytes || uint64_t(bytes) > blockBytes) return E_INVALIDARG;
  return S_OK;
}

QK_API HRESULT QkVideo_InitBitmapInfo(BITMAPINFOHEADER* header, int type, LONG width, LONG height,
                                      const RGBQUAD* palette, int paletteCount, DWORD* imageBytes) {
  if (imageBytes) *imageBytes = 0;
  DWORD compression = 0, masks[3] = {};
  // A bit count of 0 marks a type that no header can describe. The masks are used further down
  // only for BI_BITFIELDS.
  const int bits = QkPixelTypeToBitAttribs(type, &compression, nullptr, 0, masks);
  if (!bits || !header) return E_INVALIDARG;
  const int64_t rows = Magnitude(height);
  if (!WithinLimits(width, rows)) return E_INVALIDARG;

  int64_t image = qk::DibStride(bits, width) * rows;
  // The stride rule does not size these YUV layouts, so their byte count comes from the
  // compression code; Y41B keeps the stride result.
  if (qk::IsYUVPixelType(type) && type != QKPT_Y41B) image = qk::YUVImageBytes(compression, width, rows);

  int64_t colors = 0;
  if (compression != BI_BITFIELDS) {
    colors = paletteCount < 0 ? 0 : paletteCount;
    // For 8 bits this gives 255 entries, hence a 1020-byte table and pixels at byte 1060.
    if (!palette && colors == 0 && bits <= 8) colors = (int64_t(1) << bits) - 1;
  }
  // The table as allocation and addressing count it (a BI_RGB palette type with no entries still
  // reserves a full table).
  int64_t table = kMaskBytes;
  if (compression != BI_BITFIELDS)
    table = 4 * ((compression == BI_RGB && colors == 0 && bits <= 8) ? (int64_t(1) << bits) : colors);
  // The last refusal comes before the first write, so a failed call leaves the caller's header
  // untouched.
  if (kHeaderSize + table + image > qk::kDibMaxBytes) return E_INVALIDARG;

  header->biSize = kHeaderSize;
  header->biWidth = width;
  header->biHeight = height;
  header->biPlanes = 1;
  header->biBitCount = WORD(bits);
  header->biCompression = compression;
  header->biSizeImage = DWORD(image);
  header->biXPelsPerMeter = 0;
  header->biYPelsPerMeter = 0;
  header->biClrUsed = DWORD(colors);
  header->biClrImportant = 0;
  if (imageBytes) *imageBytes = DWORD(image);
  if (compression == BI_BITFIELDS)
    std::memcpy(header + 1, masks, sizeof masks);
  else if (palette && paletteCount > 0)
    std::memcpy(header + 1, palette, size_t(paletteCount) * sizeof(RGBQUAD));
  return S_OK;
}

QK_API HRESULT QkDibInfo(DWORD* headerBytes, DWORD* imageBytes, BITMAPINFOHEADER* header, int type, LONG width,
                         LONG height, const RGBQUAD* palette, int paletteCount) {
  if (headerBytes) *headerBytes = 0;
  DWORD image = 0;
  const HRESULT hr = QkVideo_InitBitmapInfo(header, type, width, height, palette, paletteCount, &image);
  if (imageBytes) *imageBytes = image;
  // Reads the header only after success, as a null header has failed by then.
  if (SUCCEEDED(hr) && headerBytes) *headerBytes = DWORD(qk::DibHeaderBytes(header));
  return hr;
}

QK_API HRESULT QkDibAlloc(BITMAPINFOHEADER** dib, int type, LONG width, LONG height, const RGBQUAD* palette,
                          int paletteCount, DWORD flags, DWORD /*callerTag*/) {
  if (!dib) return E_INVALIDARG;
  *dib = nullptr;
  // The header is built here first, in room for at most 256 colour entries.
  if (paletteCount > qk::kDibMaxColors) return E_INVALIDARG;
  // Zero-filled, so colour entries that are counted but not supplied reach the block as black.
  alignas(8) BYTE buffer[kHeaderSize + 4 * qk::kDibMaxColors] = {};
  auto* header = reinterpret_cast<BITMAPINFOHEADER*>(buffer);
  DWORD image = 0;
  const HRESULT hr = QkVideo_InitBitmapInfo(header, type, width, height, palette, paletteCount, &image);
  // A bitmap of a real type and a width of 0 or more that the header refuses is one beyond the
  // limits (2^24 - 1 a side, 2^30 pixels, 2 GiB a block): what cannot be allocated.
  if (FAILED(hr))
    return QkPixelTypeToBitAttribs(type, nullptr, nullptr, 0, nullptr) != 0 && width >= 0 ? E_OUTOFMEMORY : hr;
  const int64_t head = qk::DibHeaderBytes(header);
  const SIZE_T bytes = SIZE_T(head) + image;
  // A movable block yields a handle, not an address, so it must be locked before use. Without flag
  // bit 0 the pixels hold undefined bytes.
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | ((flags & 1) ? GMEM_ZEROINIT : 0), bytes);
  if (!block) return E_OUTOFMEMORY;
  void* p = GlobalLock(block);
  if (!p) {
    GlobalFree(block);
    return E_OUTOFMEMORY;
  }
  std::memcpy(p, buffer, size_t(head));
  *dib = static_cast<BITMAPINFOHEADER*>(p);
  return S_OK;
}

QK_API HRESULT QkDibFree(BITMAPINFOHEADER* dib, DWORD /*flags*/) {
  if (!dib) return S_OK;
  // The caller holds only the locked pointer, so the handle is recovered from it. If none is
  // found, nothing is freed and the result is still S_OK.
  if (HGLOBAL block = GlobalHandle(dib)) {
    GlobalUnlock(block);
    GlobalFree(block);
  }
  return S_OK;
}

QK_API LPBYTE QkDibPackedBits(const BITMAPINFOHEADER* header) {
  return const_cast<LPBYTE>(reinterpret_cast<const BYTE*>(header)) + qk::DibHeaderBytes(header);
}

QK_API LPBYTE QkDibBitsOrPacked(const BITMAPINFOHEADER* header, const void* bits) {
  return bits ? const_cast<LPBYTE>(static_cast<const BYTE*>(bits)) : QkDibPackedBits(header);
}

QK_API void QkVideo_PaletteRGBAFromEntry(void* dest, const void* source, int count) {
  if (!dest || !source) return;
  auto* d = static_cast<BYTE*>(dest);
  auto* s = static_cast<const BYTE*>(source);
  for (int i = 0; i < count; ++i, d += 4, s += 4) {
    // All three bytes are read before any is written, which lets dest and source be the same
    // array.
    const BYTE b0 = s[0], b1 = s[1], b2 = s[2];
    d[0] = b2;
    d[1] = b1;
    d[2] = b0;
    d[3] = 0;
  }
}

// Swapping bytes 0 and 2 is its own inverse, so one routine serves both directions.
QK_API void QkVideo_PaletteEntryFromRGBA(void* dest, const void* source, int count) {
  QkVideo_PaletteRGBAFromEntry(dest, source, count);
}

QK_API int QkVideo_GetFormatText(DWORD compression, LPWSTR dest, int cchDest) {
  if (!dest || cchDest < 1) return 0;
  WCHAR fourcc[5];
  LPCWSTR name;
  switch (compression) {
    case BI_RGB: name = u"RGB"; break;
    case BI_BITFIELDS: name = u"RGB (bitfields)"; break;
    case QK_BI_DEEP: name = u"RGBA"; break;
    case QK_BI_GREYSCALE: name = u"Grayscale"; break;
    default:
      QkFourCCToString(compression, fourcc);
      name = fourcc;
  }
  int n = 0;
  // Stops one short of the capacity to leave room for the terminator: "RGBA" with a capacity of 4
  // becomes "RGB".
  for (; n < cchDest - 1 && name[n]; ++n) dest[n] = name[n];
  dest[n] = 0;
  return 0;
}

QK_API int QkVideo_GetAttribsText(const BITMAPINFOHEADER* header, LPWSTR dest, int cchDest) {
  if (!dest || !header || cchDest < 1) return 0;
  // The height is passed with its sign, so a top-down bitmap is not reported by its magnitude.
  QkCchPrintF(dest, UINT(cchDest), nullptr, u"%dx%dx%d", int(header->biWidth), int(header->biHeight),
              int(header->biBitCount));
  return 0;
}

QK_API int QkVideo_GetAttribsTextEx(const BITMAPINFOHEADER* header, DWORD /*reserved*/, LPWSTR dest, int cchDest) {
  return QkVideo_GetAttribsText(header, dest, cchDest);
}

QK_API void QkDib_Initialize() {}
QK_API void QkVideoDSPFull_ForceExternRef() {}
QK_API void QkVideoDSP_ForceExternRef() {}
