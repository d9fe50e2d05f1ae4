// Bitmaps: device bitmaps (monochrome and screen-compatible), DIB sections at every depth and
// row order, and the exchange of pixels with DIBs in memory.
#include <algorithm>
#include <cstring>

#include "platform/core/winsys.h"
#include "platform/files/winfile.h"
#include "platform/ui/gdi/gdi_dib.h"
#include "platform/ui/uitest.h"

namespace qkui {

// Moves pixels between bitmaps and DIBs in memory, and creates both device bitmaps and DIB
// sections. ParseDib checks a caller's header and turns it into a DibFormat; ViewOfDib or
// LinesOfDib then lays a Surface over the caller's pixels without copying them. CopyDibLines
// carries rows between such a view and a bitmap's own surface, converting pixels where the formats
// differ. New surfaces are wrapped in a BitmapObj and reach the caller as a handle. ParseDib must
// succeed before its DibFormat is used, as a failure can leave it half filled.
bool ParseDib(const BITMAPINFO* bi, UINT usage, const DcObj* dc, DibFormat* f) {
  if (!bi) return false;
  const BITMAPINFOHEADER& h = bi->bmiHeader;
  // The plain 40-byte header, the 108-byte one and the V5 one; colour table or masks are looked
  // for right after biSize, so another size would misplace them.
  if (h.biSize != sizeof(BITMAPINFOHEADER) && h.biSize != 108 && h.biSize != sizeof(BITMAPV5HEADER)) return false;
  const int bpp = h.biBitCount;
  // INT32_MIN has no positive counterpart, so negating it for the height below would overflow.
  if (h.biWidth <= 0 || h.biHeight == 0 || h.biHeight == INT32_MIN || h.biPlanes != 1) return false;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return false;
  if (h.biCompression != BI_RGB && !(h.biCompression == BI_BITFIELDS && (bpp == 16 || bpp == 32))) return false;
  if (usage != DIB_RGB_COLORS && usage != DIB_PAL_COLORS) return false;
  f->width = h.biWidth;
  f->height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
  f->topDown = h.biHeight < 0;
  f->bpp = bpp;
  // Rows are padded to 4 bytes: 10 pixels of 24 bits are 240 bits, (240 + 31) / 32 = 8 units, so
  // 32 bytes for 30 bytes of pixels. It is computed in 64 bits because width times depth can
  // exceed an int.
  const int64_t stride = ((int64_t(f->width) * bpp + 31) / 32) * 4;
  // The stride is tested first, which keeps the product within 64 bits; an image may take 1 GiB at
  // most.
  if (stride > 0x7FFFFFFF || stride * f->height > (int64_t(1) << 30)) return false;
  f->stride = int(stride);
  f->imageSize = size_t(stride) * size_t(f->height);
  const uint8_t* after = reinterpret_cast<const uint8_t*>(bi) + h.biSize;
  f->masks[0] = f->masks[1] = f->masks[2] = 0;
  // The layouts BI_RGB implies, 5-5-5 at 16 bits and 8-8-8 above; BI_BITFIELDS overwrites them
  // below.
  if (bpp == 16) {
    f->masks[0] = 0x7C00, f->masks[1] = 0x03E0, f->masks[2] = 0x001F;
  } else if (bpp >= 24) {
    f->masks[0] = 0xFF0000, f->masks[1] = 0xFF00, f->masks[2] = 0xFF;
  }
  if (h.biCompression == BI_BITFIELDS) {
    // A plain header is followed by its masks; in the longer ones they are fields right behind the
    // first 40 bytes.
    const DWORD* m = h.biSize == sizeof(BITMAPINFOHEADER) ? reinterpret_cast<const DWORD*>(after)
                                                           : reinterpret_cast<const DWORD*>(&h + 1);
    for (int i = 0; i < 3; ++i) {
      // Copied bytewise, as a packed DIB need not be aligned. The test shifts a mask down to bit
      // 0: 0x7C00 becomes 0x1F, and 0x1F & 0x20 is 0, so it passes; 0x0500 becomes 5, and 5 & 6 is
      // 4, so it is refused. Zero is refused first, since __builtin_ctz(0) is undefined.
      DWORD v;
      std::memcpy(&v, m + i, 4);
      // A mask is one run of bits, and the masks do not overlap.
      if (!v || ((v >> __builtin_ctz(v)) & ((v >> __builtin_ctz(v)) + 1)) != 0) return false;
      f->masks[i] = v;
    }
    if ((f->masks[0] & f->masks[1]) || (f->masks[0] & f->masks[2]) || (f->masks[1] & f->masks[2])) return false;
    if (bpp == 16 && ((f->masks[0] | f->masks[1] | f->masks[2]) >> 16)) return false;
    // The colour table or the pixels start behind the three masks only when these lie outside the
    // header.
    if (h.biSize == sizeof(BITMAPINFOHEADER)) after += 12;
  }
  f->colors.clear();
  if (bpp <= 8) {
    // A count of 0 means the full table, and a larger one is cut to what the depth can index: 300
    // at 8 bits becomes 256.
    size_t n = h.biClrUsed ? std::min<size_t>(h.biClrUsed, size_t(1) << bpp) : size_t(1) << bpp;
    if (usage == DIB_PAL_COLORS) {
      const WORD* idx = reinterpret_cast<const WORD*>(after);
      // The table holds 16-bit indices into the DC's palette. Without a DC or a palette, or with
      // an index past its end, the entry turns black.
      const std::vector<PALETTEENTRY>* pal = dc && dc->st.palette ? &dc->st.palette->entries : nullptr;
      for (size_t i = 0; i < n; ++i) {
        WORD k;
        std::memcpy(&k, idx + i, 2);
        PALETTEENTRY e = pal && k < pal->size() ? (*pal)[k] : PALETTEENTRY{0, 0, 0, 0};
        f->colors.push_back(RGBQUAD{e.peBlue, e.peGreen, e.peRed, 0});
      }
      f->tableBytes = n * 2;
    } else {
      f->colors.resize(n);
      std::memcpy(f->colors.data(), after, n * sizeof(RGBQUAD));
      for (auto& c : f->colors) c.rgbReserved = 0;
      f->tableBytes = n * sizeof(RGBQUAD);
    }
    // Padded with black so that every pixel value has an entry: at 4 bits with biClrUsed 5,
    // entries 5 to 15 are added.
    f->colors.resize(size_t(1) << bpp, RGBQUAD{0, 0, 0, 0});
  }
  // Distance from the header to the pixels of a packed DIB. A plain header with 256 RGB entries
  // gives 40 + 1024 = 1064.
  f->headerBytes = size_t(after - reinterpret_cast<const uint8_t*>(bi)) + f->tableBytes;
  return true;
}

// The surface points into the caller's memory, which must outlive it. Constness is cast away
// because one Surface type serves reading and writing, so write through the view only if the
// memory was writable to begin with.
Surface ViewOfDib(const DibFormat& f, const void* bits) {
  Surface s;
  s.width = f.width;
  s.height = f.height;
  s.bpp = f.bpp;
  s.stride = f.stride;
  s.bits = static_cast<uint8_t*>(const_cast<void*>(bits));
  s.topDown = f.topDown;
  s.dib = true;
  s.palette = f.colors;
  s.SetMasks(f.masks[0], f.masks[1], f.masks[2]);
  // 32 bits is a case of its own, as shifting a 32-bit 1 by 32 is undefined.
  s.pixelMask = f.bpp == 32 ? 0xFFFFFFFFu : (1u << f.bpp) - 1;
  return s;
}

// Here bits points at the first requested line, not at the start of the image. Marking the view
// top-down makes its row k the k-th line in memory; the real row order reaches CopyDibLines
// separately, as dibTopDown.
Surface LinesOfDib(const DibFormat& f, const void* bits, int count) {
  Surface s = ViewOfDib(f, bits);
  s.height = count;
  s.topDown = true;
  return s;
}

// The result owns a copy, so the packed memory can go afterwards. No DC is passed, so with
// DIB_PAL_COLORS the colours all come out black. Returns null on a bad header or when no surface
// can be made.
SurfacePtr SurfaceFromPackedDib(const void* packed, UINT usage) {
  DibFormat f;
  if (!ParseDib(static_cast<const BITMAPINFO*>(packed), usage, nullptr, &f)) return nullptr;
  Surface view = ViewOfDib(f, static_cast<const uint8_t*>(packed) + f.headerBytes);
  SurfacePtr s = NewSurface(f.width, f.height, f.bpp, f.topDown, true);
  if (!s) return nullptr;
  s->palette = f.colors;
  s->SetMasks(f.masks[0], f.masks[1], f.masks[2]);
  // One copy does for the whole image because the new surface has the same width, depth and row
  // order as the DIB.
  std::memcpy(s->bits, view.bits, f.imageSize);
  return s;
}

// Accepts null, so callers can pass the result of NewSurface on unchecked; the error is set here.
HBITMAP NewBitmap(SurfacePtr s) {
  if (!s) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto b = std::make_shared<BitmapObj>();
  b->surf = std::move(s);
  HBITMAP h = static_cast<HBITMAP>(AddHandle(b));
  if (!h) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return h;
}

// Lines [start, start + count) of a DIB between a bitmap and memory; lines holds just those
// lines, in memory order. Line i of a DIB of dibHeight rows is image row i when the DIB is
// top-down, else row dibHeight - 1 - i.
int CopyDibLines(Surface& bmp, const Surface& lines, int start, int count, int dibHeight, bool dibTopDown,
                 bool toDib) {
  if (start < 0 || count <= 0) return 0;
  // Columns beyond the narrower side are left as they are.
  const int width = std::min(bmp.width, lines.width);
  std::vector<uint32_t> row(static_cast<size_t>(width));
  const bool same = bmp.SameFormat(lines);
  PixelMap toLines(&bmp, &lines), toBitmap(&lines, &bmp);
  int copied = 0;
  for (int k = 0; k < count && start + k < dibHeight; ++k) {
    const int i = start + k;
    const int y = dibTopDown ? i : dibHeight - 1 - i;
    // Rows the bitmap doesn't have are skipped and not counted. In a bottom-up DIB taller than the
    // bitmap these come first, so the loop goes on instead of stopping.
    if (y >= bmp.height) continue;
    // Undoes the row order of a bottom-up view, so that k counts lines in memory order either way.
    // For a whole-image view with start 0, lineRow equals y.
    const int lineRow = lines.topDown ? k : lines.height - 1 - k;
    if (toDib) {
      bmp.ReadRow(0, y, width, row.data());
      if (!same)
        for (auto& v : row) v = toLines(v);
      // Reached only with toDib set, where the caller must have passed writable memory.
      const_cast<Surface&>(lines).WriteRow(0, lineRow, width, row.data());
    } else {
      lines.ReadRow(0, lineRow, width, row.data());
      if (!same)
        for (auto& v : row) v = toBitmap(v);
      bmp.WriteRow(0, y, width, row.data());
    }
    ++copied;
  }
  return copied;
}

}  // namespace qkui

using namespace qkui;

// ---- device bitmaps --------------------------------------------------------------------------
QKPLAT_API HBITMAP CreateBitmap(int nWidth, int nHeight, UINT nPlanes, UINT nBitCount, const void* lpBits) {
  if (nWidth < 0 || nHeight < 0 || nPlanes != 1 || nBitCount > 32) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // An empty size yields the handle of DefaultBitmap() and creates nothing.
  if (nWidth == 0 || nHeight == 0) return static_cast<HBITMAP>(DefaultBitmap()->handle);
  // Our device bitmaps have one bit (monochrome) or 32 bits per pixel.
  const int bpp = nBitCount <= 1 ? 1 : 32;
  SurfacePtr s = NewSurface(nWidth, nHeight, bpp, true, false);
  if (s && lpBits) {
    if (int(nBitCount) == bpp) {
      // Rows of the caller's bits are word aligned, as ours.
      std::memcpy(s->bits, lpBits, size_t(s->stride) * size_t(s->height));
    } else {
      DibFormat f;
      f.width = nWidth, f.height = nHeight, f.bpp = int(nBitCount), f.topDown = true;
      if (f.bpp == 4 || f.bpp == 8 || f.bpp == 16 || f.bpp == 24) {
        // Rows of device bits are padded to 2 bytes, not to 4 as in a DIB: a row of one 8-bit
        // pixel takes 2 bytes here and 4 there. ParseDib would compute the wrong stride, so the
        // format is filled in by hand.
        f.stride = ((nWidth * f.bpp + 15) / 16) * 2;
        if (f.bpp <= 8) f.colors = DefaultPalette(f.bpp);
        f.masks[0] = f.bpp == 16 ? 0x7C00 : 0xFF0000;
        f.masks[1] = f.bpp == 16 ? 0x03E0 : 0xFF00;
        f.masks[2] = f.bpp == 16 ? 0x001F : 0xFF;
        Surface view = ViewOfDib(f, lpBits);
        CopyDibLines(*s, view, 0, nHeight, nHeight, true, false);
      }
    }
  }
  return NewBitmap(s);
}

QKPLAT_API HBITMAP CreateBitmapIndirect(const BITMAP* pbm) {
  if (!pbm) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Only monochrome bits with another row width need this path. A width of 20 makes rows of ((20 +
  // 15) / 16) * 2 = 4 bytes, so a bmWidthBytes of 3 is copied row by row.
  if (pbm->bmBits && pbm->bmBitsPixel <= 1 && pbm->bmWidth > 0 && pbm->bmHeight > 0 &&
      pbm->bmWidthBytes != ((pbm->bmWidth + 15) / 16) * 2) {
    // Rows of another width than ours: copied row by row.
    if (pbm->bmWidthBytes < (pbm->bmWidth + 7) / 8) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    HBITMAP h = CreateBitmap(pbm->bmWidth, pbm->bmHeight, pbm->bmPlanes, pbm->bmBitsPixel, nullptr);
    // Finds nothing if CreateBitmap failed; its null is then returned with the error it set.
    if (auto b = BitmapOf(h))
      for (int y = 0; y < pbm->bmHeight; ++y)
        std::memcpy(b->surf->Row(y), static_cast<const uint8_t*>(pbm->bmBits) + size_t(y) * pbm->bmWidthBytes,
                    size_t((pbm->bmWidth + 7) / 8));
    return h;
  }
  return CreateBitmap(pbm->bmWidth, pbm->bmHeight, pbm->bmPlanes, pbm->bmBitsPixel, pbm->bmBits);
}

QKPLAT_API HBITMAP CreateCompatibleBitmap(HDC hdc, int cx, int cy) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, "CreateCompatibleBitmap");
  if (!dc) return nullptr;
  if (cx < 0 || cy < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (cx == 0 || cy == 0) return static_cast<HBITMAP>(DefaultBitmap()->handle);
  // A memory DC gives bitmaps like the one selected into it (monochrome at first).
  int bpp = dc->bppCompat;
  if (dc->memory && dc->st.bitmap) {
    const Surface& s = *dc->st.bitmap->surf;
    // Any colour depth counts as 32, so a selected 8-bit DIB section also leads to a 32-bit
    // bitmap.
    bpp = s.bpp == 1 ? 1 : 32;
  }
  return NewBitmap(NewSurface(cx, cy, bpp, true, false));
}

// ---- DIB sections -------------------------------------------------------------------------------
QKPLAT_API HBITMAP CreateDIBSection(HDC hdc, const BITMAPINFO* pbmi, UINT usage, void** ppvBits, HANDLE hSection,
                                   DWORD offset) {
  GdiGuard g(GdiLock());
  // Cleared before anything can fail, so the caller never sees a stale pointer after an error.
  if (ppvBits) *ppvBits = nullptr;
  DcPtr dc;
  // The DC may be null, but one that is given must be valid.
  if (hdc && !(dc = GetDc(hdc, "CreateDIBSection"))) return nullptr;
  DibFormat f;
  if (!ParseDib(pbmi, usage, dc.get(), &f) || (hSection && (offset & 3))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Stands before any view or surface exists, so there is nothing to undo when it reports a
  // failure.
  if (TakeFailure(QKUI_FAIL_DIB)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  SurfacePtr s;
  if (hSection) {
    // The pixels live in the file mapping, from the offset on.
    const DWORD aligned = offset & ~DWORD(0xFFFF);
    void* view = MapViewOfFile(hSection, FILE_MAP_READ | FILE_MAP_WRITE, 0, aligned, (offset - aligned) + f.imageSize);
    if (!view) return nullptr;
    s = std::make_shared<Surface>();
    *s = ViewOfDib(f, static_cast<uint8_t*>(view) + (offset - aligned));
    // Keeps the base of the mapping, as s->bits may point further in and only the base can be
    // unmapped.
    s->view = view;
  } else {
    s = NewSurface(f.width, f.height, f.bpp, f.topDown, true);
    if (!s) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    s->palette = f.colors;
    s->SetMasks(f.masks[0], f.masks[1], f.masks[2]);
  }
  auto b = std::make_shared<BitmapObj>();
  b->surf = s;
  b->section = hSection;
  b->offset = offset;
  // Kept as the caller gave it, except that the size is set to the plain header's and the image
  // size to the computed one.
  b->header = pbmi->bmiHeader;
  b->header.biSize = sizeof(BITMAPINFOHEADER);
  b->header.biSizeImage = DWORD(f.imageSize);
  HBITMAP h = static_cast<HBITMAP>(AddHandle(b));
  if (!h) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (ppvBits) *ppvBits = s->bits;
  return h;
}

QKPLAT_API HBITMAP CreateDIBitmap(HDC hdc, const BITMAPINFOHEADER* pbmih, DWORD flInit, const void* pjBits,
                                 const BITMAPINFO* pbmi, UINT iUsage) {
  GdiGuard g(GdiLock());
  DcPtr dc;
  if (hdc && !(dc = GetDc(hdc, "CreateDIBitmap"))) return nullptr;
  if (!pbmih || pbmih->biWidth < 0 || pbmih->biHeight == INT32_MIN) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const int w = pbmih->biWidth, h = pbmih->biHeight < 0 ? -pbmih->biHeight : pbmih->biHeight;
  int bpp = dc ? dc->bppCompat : 32;
  // Monochrome needs a 1-bit header and, if pbmi is given, 1-bit data too; otherwise colour data
  // would lose its colours.
  if (pbmih->biBitCount == 1 && (!pbmi || pbmi->bmiHeader.biBitCount == 1)) bpp = 1;
  HBITMAP hbm;
  if (w == 0 || h == 0) {
    hbm = static_cast<HBITMAP>(DefaultBitmap()->handle);
  } else {
    hbm = NewBitmap(NewSurface(w, h, bpp, true, false));
  }
  // The test of w and h keeps the bitmap from DefaultBitmap() from being written to, or deleted
  // when the data prove bad.
  if (hbm && (flInit & CBM_INIT) && pjBits && pbmi && w && h) {
    DibFormat f;
    if (!ParseDib(pbmi, iUsage, dc.get(), &f)) {
      DeleteObject(hbm);
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    auto b = BitmapOf(hbm);
    Surface view = ViewOfDib(f, pjBits);
    // The data's height may differ from the bitmap's; CopyDibLines drops the rows that don't fit.
    CopyDibLines(*b->surf, view, 0, f.height, f.height, f.topDown, false);
  }
  return hbm;
}

QKPLAT_API int GetDIBits(HDC hdc, HBITMAP hbm, UINT start, UINT cLines, LPVOID lpvBits, LPBITMAPINFO lpbmi,
                         UINT usage) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, "GetDIBits");
  auto b = BitmapOf(hbm);
  if (!dc || !b || !lpbmi || (usage != DIB_RGB_COLORS && usage != DIB_PAL_COLORS)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const Surface& s = *b->surf;
  BITMAPINFOHEADER& h = lpbmi->bmiHeader;
  if (h.biSize < sizeof(BITMAPINFOHEADER)) return 0;
  // A depth of 0 asks for a description: the header is filled in and no pixels are copied.
  if (h.biBitCount == 0) {
    // Describe the bitmap.
    h.biWidth = s.width;
    // A negative height is reported only for top-down DIB sections. Device bitmaps, though created
    // top-down here, are described as bottom-up.
    h.biHeight = s.topDown && s.dib ? -s.height : s.height;
    h.biPlanes = 1;
    h.biBitCount = WORD(s.bpp);
    h.biCompression = s.bpp == 16 || (s.bpp == 32 && !s.Std32()) ? BI_BITFIELDS : BI_RGB;
    h.biSizeImage = DWORD(((int64_t(s.width) * s.bpp + 31) / 32) * 4 * s.height);
    h.biXPelsPerMeter = h.biYPelsPerMeter = 0;
    h.biClrUsed = h.biClrImportant = 0;
    // Writes 12 bytes behind the header, for which the caller must have room.
    if (h.biCompression == BI_BITFIELDS && h.biSize == sizeof(BITMAPINFOHEADER))
      std::memcpy(lpbmi->bmiColors, s.mask, 12);
    return 1;
  }
  if (h.biHeight == 0) return 0;
  // The colour table of the requested depth: the bitmap's own at its depth, else the default.
  if (h.biBitCount <= 8 && h.biCompression == BI_RGB) {
    const bool own = s.bpp == h.biBitCount;
    std::vector<RGBQUAD> colors = own ? s.palette : DefaultPalette(h.biBitCount);
    // The full table is written whatever biClrUsed says, so at 8 bits the caller needs room for
    // 256 entries.
    colors.resize(size_t(1) << h.biBitCount);
    if (usage == DIB_RGB_COLORS) {
      std::memcpy(lpbmi->bmiColors, colors.data(), colors.size() * sizeof(RGBQUAD));
    } else {
      WORD* idx = reinterpret_cast<WORD*>(lpbmi->bmiColors);
      for (size_t i = 0; i < colors.size(); ++i) idx[i] = WORD(i);
    }
  }
  DibFormat f;
  // Must come before ParseDib, which would otherwise take the count for a table size; 0 means the
  // full table.
  if (h.biClrUsed > 256) h.biClrUsed = 0;
  if (!ParseDib(lpbmi, DIB_RGB_COLORS, dc.get(), &f)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // ParseDib read the table back from the caller's header, where biClrUsed may cut it short.
  // Pixels are converted against the full default table instead.
  if (h.biBitCount <= 8 && s.bpp != h.biBitCount) f.colors = DefaultPalette(h.biBitCount);
  h.biSizeImage = DWORD(f.imageSize);
  // Without a buffer the header and table are still filled in, and the DIB's line count is
  // returned.
  if (!lpvBits) return int(std::min<int64_t>(f.height, 0x7FFFFFFF));
  if (start >= UINT(f.height)) return 0;
  // The test above keeps the unsigned subtraction from wrapping. Of 10 rows, start 8 with 5 lines
  // leaves 2.
  const int count = int(std::min<UINT>(cLines, UINT(f.height) - start));
  Surface lines = LinesOfDib(f, lpvBits, count);
  return CopyDibLines(*b->surf, lines, int(start), count, f.height, f.topDown, true);
}

QKPLAT_API int SetDIBits(HDC hdc, HBITMAP hbm, UINT start, UINT cLines, const void* lpBits, const BITMAPINFO* lpbmi,
                         UINT ColorUse) {
  GdiGuard g(GdiLock());
  DcPtr dc;
  if (hdc && !(dc = GetDc(hdc, "SetDIBits"))) return 0;
  auto b = BitmapOf(hbm);
  DibFormat f;
  if (!b || !lpBits || !ParseDib(lpbmi, ColorUse, dc.get(), &f)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (start >= UINT(f.height)) return 0;
  const int count = int(std::min<UINT>(cLines, UINT(f.height) - start));
  Surface lines = LinesOfDib(f, lpBits, count);
  return CopyDibLines(*b->surf, lines, int(start), count, f.height, f.topDown, false);
}

QKPLAT_API LONG GetBitmapBits(HBITMAP hbit, LONG cb, LPVOID lpvBits) {
  GdiGuard g(GdiLock());
  auto b = BitmapOf(hbit);
  if (!b || cb < 0) return 0;
  const Surface& s = *b->surf;
  // Rows are handed out padded to 2 bytes whatever the surface's stride: a 1-bit DIB section 10
  // pixels wide has 4-byte rows but gives 2 bytes for each.
  const int64_t rowBytes = ((int64_t(s.width) * s.bpp + 15) / 16) * 2;
  const int64_t total = rowBytes * s.height;
  if (!lpvBits) return LONG(total);
  int64_t done = 0;
  for (int y = 0; y < s.height && done < cb; ++y) {
    // The last row may be cut short: 5 bytes of 2-byte rows are copied as 2, 2 and 1.
    int64_t n = std::min<int64_t>(rowBytes, cb - done);
    std::memcpy(static_cast<uint8_t*>(lpvBits) + done, s.Row(y), size_t(n));
    done += n;
  }
  return LONG(done);
}

QKPLAT_API LONG SetBitmapBits(HBITMAP hbm, DWORD cb, const void* pvBits) {
  GdiGuard g(GdiLock());
  auto b = BitmapOf(hbm);
  if (!b || !pvBits) return 0;
  Surface& s = *b->surf;
  // The same packing as in GetBitmapBits, so its output can be put back unchanged. Rows past cb
  // keep their pixels.
  const int64_t rowBytes = ((int64_t(s.width) * s.bpp + 15) / 16) * 2;
  int64_t done = 0;
  for (int y = 0; y < s.height && done < int64_t(cb); ++y) {
    int64_t n = std::min<int64_t>(rowBytes, int64_t(cb) - done);
    std::memcpy(s.Row(y), static_cast<const uint8_t*>(pvBits) + done, size_t(n));
    done += n;
  }
  return LONG(done);
}

QKPLAT_API BOOL SetBitmapDimensionEx(HBITMAP hbm, int w, int h, LPSIZE lpsz) {
  GdiGuard g(GdiLock());
  auto b = BitmapOf(hbm);
  if (!b) return FALSE;
  // The old size goes out before it is overwritten. The dimension is only a stored note and
  // changes no pixels.
  if (lpsz) *lpsz = b->dimension;
  b->dimension = SIZE{w, h};
  return TRUE;
}

QKPLAT_API BOOL GetBitmapDimensionEx(HBITMAP hbit, LPSIZE lpsize) {
  GdiGuard g(GdiLock());
  auto b = BitmapOf(hbit);
  if (!b || !lpsize) return FALSE;
  *lpsize = b->dimension;
  return TRUE;
}

// Works on the bitmap selected into the DC, in the direction that set gives. Returns the number of
// entries copied, 0 if the bitmap is no DIB section or has more than 8 bits per pixel.
static UINT DibColorTable(HDC hdc, UINT iStart, UINT cEntries, RGBQUAD* prgbq, bool set) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, set ? "SetDIBColorTable" : "GetDIBColorTable");
  if (!dc || !prgbq || !dc->st.bitmap) return 0;
  Surface& s = *dc->st.bitmap->surf;
  if (!s.dib || s.bpp > 8) return 0;
  const UINT n = UINT(s.palette.size());
  if (iStart >= n) return 0;
  // With 256 entries, start 250 and 10 requested, 6 are copied.
  const UINT count = std::min(cEntries, n - iStart);
  for (UINT i = 0; i < count; ++i) {
    if (set)
      s.palette[iStart + i] = RGBQUAD{prgbq[i].rgbBlue, prgbq[i].rgbGreen, prgbq[i].rgbRed, 0};
    else
      prgbq[i] = s.palette[iStart + i];
  }
  return count;
}

QKPLAT_API UINT GetDIBColorTable(HDC hdc, UINT iStart, UINT cEntries, RGBQUAD* prgbq) {
  return DibColorTable(hdc, iStart, cEntries, prgbq, false);
}

QKPLAT_API UINT SetDIBColorTable(HDC hdc, UINT iStart, UINT cEntries, const RGBQUAD* prgbq) {
  // The cast drops const only to share the helper; with set true it just reads the entries.
  return DibColorTable(hdc, iStart, cEntries, const_cast<RGBQUAD*>(prgbq), true);
}
