// Resource pools and dialog templates of any bytes: the pool look-up, dialog templates read into
// records, their size, the rewrite of bitmap statics, and bitmaps made from packed DIBs.
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/qkdlgtemplate.h"
#include "base/qkresource.h"
#include "base/qkwndutil.h"

namespace {

void OnTemplate(const _QKRESPOOL* pool, const void* data, size_t size) {
  HGLOBAL block = nullptr;
  if (QkMapDialogTemplate(data, (DWORD)size, &block)) GlobalFree(block);
  SIZE s;
  qk::DialogSizeFromTemplate(data, size, &s);
  std::vector<BYTE> buffer(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + size);
  buffer.resize(size * 2 + 64);
  if (!pool) return;
  const DWORD rewritten = qk::MapResPoolDialogTemplate(pool, buffer.data(), (DWORD)size, (DWORD)buffer.size());
  // The bitmaps handed to the rewritten statics would belong to their windows: freed here.
  QKDLGTEMPLATE* t = rewritten ? QkPlat_ParseDialogTemplate(buffer.data(), rewritten) : nullptr;
  if (!t) return;
  for (DWORD i = 0; i < t->itemCount; ++i)
    if (t->items[i].data && t->items[i].dataSize == 12) {
      HBITMAP b;
      std::memcpy(&b, t->items[i].data + 4, sizeof b);
      DeleteObject(b);
    }
  QkPlat_FreeDialogTemplate(t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The bytes as one template, and as one packed DIB.
  OnTemplate(nullptr, data, size);
  if (HBITMAP b = qk::BitmapFromPackedDib(data, size)) DeleteObject(b);
  // The bytes as a pool: its dialogs and bitmaps by the first ordinals.
  std::vector<BYTE> image(data, data + size);
  _QKRESPOOL pool = {0, (DWORD)image.size(), image.data()};
  for (WORD name = 1; name <= 4; ++name) {
    UINT found = 0;
    if (const void* t = QkFindResourceInResPool(&pool, &found, MAKEINTRESOURCEW(name), RT_DIALOG, 1033, nullptr))
      OnTemplate(&pool, t, found);
    if (const void* d = QkFindResourceInResPool(&pool, &found, MAKEINTRESOURCEW(name), RT_BITMAP, 0, nullptr))
      if (HBITMAP b = qk::BitmapFromPackedDib(d, found)) DeleteObject(b);
  }
  QkFindResourceInResPool(&pool, nullptr, u"NAME", u"TYPE", 0, nullptr);
  return 0;
}
