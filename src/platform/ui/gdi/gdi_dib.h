// DIBs in memory: reading a BITMAPINFO and viewing caller-owned pixels as a surface.
#pragma once
#include "platform/ui/gdi/gdi_internal.h"

namespace qkui {

struct DibFormat {
  int width = 0;
  int height = 0;  // rows, positive
  int bpp = 0;
  bool topDown = false;
  int stride = 0;
  size_t imageSize = 0;
  size_t tableBytes = 0;
  size_t headerBytes = 0;  // header, masks and colour table: where the bits of a packed DIB start
  uint32_t masks[3] = {0, 0, 0};
  std::vector<RGBQUAD> colors;  // 1 << bpp entries at 8 bits and less
};

// False for a malformed or unsupported header (compressed DIBs other than bit fields).
bool ParseDib(const BITMAPINFO* bi, UINT usage, const DcObj* dc, DibFormat* f);
// A surface over pixels the caller owns (nothing is freed with it).
Surface ViewOfDib(const DibFormat& f, const void* bits);
SurfacePtr SurfaceFromPackedDib(const void* packed, UINT usage);
// A new bitmap handle for the pixels (null and ERROR_NOT_ENOUGH_MEMORY for null pixels).
HBITMAP NewBitmap(SurfacePtr s);
// count lines of a DIB in memory order (the lines from a start line on), as a top-down surface.
Surface LinesOfDib(const DibFormat& f, const void* bits, int count);
// Copies DIB lines [start, start + count) between a bitmap and the lines in memory; the number
// copied.
int CopyDibLines(Surface& bmp, const Surface& lines, int start, int count, int dibHeight, bool dibTopDown,
                 bool toDib);

}  // namespace qkui
