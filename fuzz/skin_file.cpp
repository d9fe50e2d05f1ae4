// Skin bitmap files of any bytes: a BMP copied out of the file or a PNG decoded, then what the
// skins do with such an image: colouring its table, cutting it into image lists, caches, masks and
// fills.
#include <cstdint>
#include <vector>

#include "image/core/bitmap/qkdib.h"
#include "ui/toolkit/qkskin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  // A copy of exactly the bytes given, so that a read past them is caught.
  std::vector<BYTE> bytes(data, data + size);
  DWORD origin = 0;
  BITMAPINFOHEADER* dib = qk::SkinDibFromFileBytes(bytes.empty() ? nullptr : bytes.data(), bytes.size(), &origin);
  if (!dib) return 0;
  tQKSKINBMP skin = {};
  skin.dib = dib;
  skin.flags = QKSKIN_COLORIZE | QKSKIN_MASK | QKSKIN_TILE | origin;
  QkSkin_Colorize(&skin, BACK_TYPE_FACE);
  QkSkin_Colorize(&skin, BACK_TYPE_HIGHLIGHT);
  HIMAGELIST lists[3] = {};
  SIZE cell = {size ? (LONG)(data[size - 1] % 20) + 1 : 1, 0};
  QkSkin_GetImageLists(&skin, &cell, lists, 3, QKSKINIL_ALLROWS | 0x40, nullptr);
  for (HIMAGELIST l : lists)
    if (l) ImageList_Destroy(l);
  tQKMASKBMP mask = {};
  QkSkin_Mask_Init(&mask, 7, 5, &skin, 2, FALSE);
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP target = CreateBitmap(24, 16, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(dc, target);
  const RECT rect = {1, 1, 23, 15};
  const POINT tileOrigin = {-3, 5};
  QkSkin_Draw_FillRect(dc, &rect, &tileOrigin, &skin, 0);
  QkSkin_Mask_MaskBlt(dc, &rect, &mask, 0, 0);
  SelectObject(dc, old);
  DeleteObject(target);
  DeleteDC(dc);
  QkSkin_Mask_Free(&mask);
  QkSkin_Bmp_Free(&skin);
  return 0;
}
