#include "formats/riff/qkdib.h"

#include "formats/riff/riffio.h"

using qk::riffio::Le32;

namespace qk::dib {

namespace {

constexpr DWORD kBiRgb = 0, kBiRle8 = 1, kBiRle4 = 2, kBiBitfields = 3;

WORD Le16(const BYTE* p) { return WORD(p[0] | p[1] << 8); }

// The palette entries a bit depth implies when the header names none.
DWORD DefaultColors(WORD bits) { return bits == 1 ? 2 : bits == 4 ? 16 : bits == 8 ? 256 : 0; }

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
    if (bits > 8 && used == 0) colors = 0;
    if (compression == kBiBitfields) {
      if (bits != 16 && bits != 32) return FALSE;
      if (header == 40) masks = 12;  // the three masks follow a plain info header
    } else if (compression == kBiRle8 || compression == kBiRle4) {
      if ((compression == kBiRle8 && bits != 8) || (compression == kBiRle4 && bits != 4) || h < 0) return FALSE;
      pixels = Le32(dib + 20);  // encoded rows: their byte count
      if (pixels == 0) return FALSE;
    } else if (compression != kBiRgb) {
      return FALSE;
    }
  }
  if (planes != 1 || width == 0 || height == 0 || width > 0x10000 || height > 0x10000) return FALSE;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return FALSE;
  if (colors > 256 && bits <= 8) return FALSE;
  if (colors > 0x10000) return FALSE;
  if (pixels == 0) pixels = (width * bits + 31) / 32 * 4 * height;
  const ULONGLONG table = masks + colors * entry;
  const ULONGLONG offset = header + table;
  if (offset > size || pixels > size - offset) return FALSE;
  if (layout) *layout = {header, DWORD(table), DWORD(offset), DWORD(pixels)};
  return TRUE;
}

HBITMAP CreateDeviceBitmap(const BYTE* dib, DWORD size) {
  Layout layout;
  if (!Check(dib, size, &layout)) return nullptr;
  return nullptr;
}

}  // namespace qk::dib
