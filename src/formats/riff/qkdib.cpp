#include "formats/riff/qkdib.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "formats/riff/riffio.h"

using qk::riffio::Le32;

namespace qk::dib {

namespace {

constexpr DWORD kBiRgb = 0, kBiRle8 = 1, kBiRle4 = 2, kBiBitfields = 3;

WORD Le16(const BYTE* p) { return WORD(p[0] | p[1] << 8); }

// The palette entries a bit depth implies when the header names none.
DWORD DefaultColors(WORD bits) { return bits == 1 ? 2 : bits == 4 ? 16 : bits == 8 ? 256 : 0; }

// Rows of 4- or 8-bit pixels from run-length encoded data (bottom-up, as the encoding is);
// pixels the runs do not reach stay 0, runs past the right edge or the last row are dropped.
std::vector<BYTE> DecodeRle(const BYTE* in, DWORD size, int width, int height, int bits, DWORD stride) {
  std::vector<BYTE> out(size_t(stride) * size_t(height));
  int x = 0, y = 0;
  auto put = [&](BYTE index) {
    if (x < width && y < height) {
      BYTE* row = out.data() + size_t(y) * stride;
      if (bits == 8) row[x] = index;
      else row[x / 2] |= BYTE((x & 1) ? index & 0x0F : index << 4);
    }
    ++x;
  };
  DWORD at = 0;
  while (at + 2 <= size && y < height) {
    const BYTE count = in[at], value = in[at + 1];
    at += 2;
    if (count) {
      for (int i = 0; i < count && x < width; ++i) put(bits == 8 ? value : (i & 1) ? value & 0x0F : value >> 4);
      continue;
    }
    if (value == 0) {  // end of line
      x = 0;
      ++y;
    } else if (value == 1) {  // end of bitmap
      break;
    } else if (value == 2) {  // move right and up
      if (at + 2 > size) break;
      x += in[at];
      y += in[at + 1];
      at += 2;
    } else {  // `value` pixels as they are, padded to a 16-bit boundary
      const DWORD bytes = bits == 8 ? value : (value + 1u) / 2;
      if (at + bytes > size) break;
      for (int i = 0; i < value; ++i) put(bits == 8 ? in[at + i] : (i & 1) ? in[at + i / 2] & 0x0F : in[at + i / 2] >> 4);
      at += bytes + (bytes & 1);
    }
  }
  return out;
}

}  // namespace

BOOL Check(const BYTE* dib, DWORD size, Layout* layout) {
  if (!dib || size < 12) return FALSE;
  const DWORD header = Le32(dib);
  ULONGLONG width = 0, height = 0, colors = 0, entry = 4, masks = 0, pixels = 0;
  WORD planes = 0, bits = 0;
  if (header == 12) {
    width = Le16(dib + 4);
    height = Le16(dib + 6);
    planes = Le16(dib + 8);
    bits = Le16(dib + 10);
    colors = DefaultColors(bits);
    entry = 3;
  } else {
    if (header < 40 || header > size) return FALSE;
    const LONG w = LONG(Le32(dib + 4)), h = LONG(Le32(dib + 8));
    if (w <= 0 || h == 0 || h == LONG(0x80000000u)) return FALSE;
    width = ULONGLONG(w);
    height = ULONGLONG(h < 0 ? -LONGLONG(h) : h);
    planes = Le16(dib + 12);
    bits = Le16(dib + 14);
    const DWORD compression = Le32(dib + 16), used = Le32(dib + 32);
    colors = used ? used : DefaultColors(bits);
    if (compression == kBiBitfields) {
      if (bits != 16 && bits != 32) return FALSE;
      if (header == 40) masks = 12;  // the three masks follow a plain info header
    } else if (compression == kBiRle8 || compression == kBiRle4) {
      if ((compression == kBiRle8 && bits != 8) || (compression == kBiRle4 && bits != 4) || h < 0) return FALSE;
      pixels = Le32(dib + 20);  // the encoded bytes
      if (pixels == 0) return FALSE;
    } else if (compression != kBiRgb) {
      return FALSE;
    }
  }
  if (planes != 1 || width == 0 || height == 0 || width > 0x10000 || height > 0x10000) return FALSE;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return FALSE;
  if ((bits <= 8 && colors > (1u << bits)) || colors > 0x10000) return FALSE;
  const ULONGLONG stride = (width * bits + 31) / 32 * 4;
  if (stride * height > (1ull << 30)) return FALSE;
  if (pixels == 0) pixels = stride * height;
  const ULONGLONG table = masks + colors * entry;
  const ULONGLONG offset = header + table;
  if (offset > size || pixels > size - offset) return FALSE;
  if (layout) *layout = {header, DWORD(table), DWORD(offset), DWORD(pixels)};
  return TRUE;
}

HBITMAP CreateDeviceBitmap(const BYTE* dib, DWORD size) {
  Layout layout;
  if (!Check(dib, size, &layout)) return nullptr;
  // The header as GDI takes it: an info header of 40 bytes, the masks, a table of RGBQUADs.
  struct {
    BITMAPINFOHEADER h;
    DWORD table[3 + 256];
  } info{};
  if (layout.headerSize == 12) {
    info.h.biWidth = Le16(dib + 4);
    info.h.biHeight = Le16(dib + 6);
    info.h.biPlanes = 1;
    info.h.biBitCount = Le16(dib + 10);
    const DWORD colors = layout.colorBytes / 3;
    for (DWORD i = 0; i < colors; ++i) {
      const BYTE* c = dib + 12 + 3 * i;
      info.table[i] = DWORD(c[0]) | DWORD(c[1]) << 8 | DWORD(c[2]) << 16;
    }
  } else {
    std::memcpy(&info.h, dib, sizeof info.h);
    DWORD* table = info.table;
    if (info.h.biCompression == kBiBitfields) {
      // Masks follow a 40-byte header, and sit inside the larger ones.
      std::memcpy(table, dib + 40, 12);
      table += 3;
    }
    // A table beside pixels of more than 8 bits only suggests colours: its first entries do.
    const DWORD masks = layout.headerSize == 40 && info.h.biCompression == kBiBitfields ? 12 : 0;
    std::memcpy(table, dib + layout.headerSize + masks, std::min<DWORD>(layout.colorBytes - masks, 256 * 4));
  }
  info.h.biSize = sizeof info.h;
  // Pixels: decoded from runs, or copied when they do not start on a 4-byte boundary.
  std::vector<BYTE> rows;
  const BYTE* pixels = dib + layout.pixelOffset;
  const DWORD stride = (DWORD(info.h.biWidth) * info.h.biBitCount + 31) / 32 * 4;
  const int height = info.h.biHeight < 0 ? -info.h.biHeight : info.h.biHeight;
  if (info.h.biCompression == kBiRle8 || info.h.biCompression == kBiRle4) {
    rows = DecodeRle(pixels, layout.pixelBytes, info.h.biWidth, height, info.h.biBitCount, stride);
    info.h.biCompression = kBiRgb;
    info.h.biSizeImage = 0;
    pixels = rows.data();
  } else if (layout.pixelOffset % 4) {
    rows.assign(pixels, pixels + layout.pixelBytes);
    pixels = rows.data();
  }
  HPALETTE palette = static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE));
  if (!palette) return nullptr;
  // A memory DC compatible with the screen stands for the screen's DC.
  HDC dc = CreateCompatibleDC(nullptr);
  if (!dc) return nullptr;
  HPALETTE old = SelectPalette(dc, palette, FALSE);
  RealizePalette(dc);
  HBITMAP bitmap = CreateDIBitmap(dc, &info.h, CBM_INIT, pixels, reinterpret_cast<const BITMAPINFO*>(&info),
                                  DIB_RGB_COLORS);
  SelectPalette(dc, old, FALSE);
  DeleteDC(dc);
  return bitmap;
}

}  // namespace qk::dib
