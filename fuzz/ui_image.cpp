// Fuzz target: icon and cursor resource data from outside. The first byte picks the call and the
// size asked for; the rest is the resource, given exactly its own size so that any read beyond it
// is a fault: an RT_ICON or RT_CURSOR image (CreateIconFromResourceEx, then drawn and read back
// with GetIconInfo), or an RT_GROUP_ICON / RT_GROUP_CURSOR directory (LookupIconIdFromDirectoryEx,
// which trusts the count, so the buffer is padded to the entries the count names).
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/qkwin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> res(data + 1, data + size);
  const BOOL icon = (mode & 1) == 0;
  const int side = (mode >> 2) & 3 ? 8 << ((mode >> 2) & 3) : 0;  // 0, 16, 32 or 64
  const UINT flags = (mode & 0x10 ? LR_DEFAULTSIZE : 0) | (mode & 0x20 ? LR_MONOCHROME : 0);
  if (mode & 2) {
    if (res.size() < 6) return 0;
    const size_t count = size_t(res[4] | res[5] << 8);
    res.resize(std::max(res.size(), 6 + 14 * count), 0);
    LookupIconIdFromDirectoryEx(res.data(), icon, side, side, flags);
    return 0;
  }
  HICON h = CreateIconFromResourceEx(res.empty() ? nullptr : res.data(), DWORD(res.size()), icon, 0x00030000, side,
                                     side, flags);
  if (!h) return 0;
  ICONINFO ii = {};
  if (GetIconInfo(h, &ii)) {
    DeleteObject(ii.hbmMask);
    if (ii.hbmColor) DeleteObject(ii.hbmColor);
  }
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bmp = CreateBitmap(20, 20, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(dc, bmp);
  DrawIconEx(dc, 2, 2, h, 0, 0, 0, nullptr, DI_NORMAL);
  SelectObject(dc, old);
  DeleteObject(bmp);
  DeleteDC(dc);
  DestroyIcon(h);
  return 0;
}
