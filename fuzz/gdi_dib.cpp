// Fuzz target: DIBs from outside (a BITMAPINFO, its colour table or masks, and pixels) through
// every call that reads them: DIB sections, SetDIBits, CreateDIBitmap, StretchDIBits,
// SetDIBitsToDevice, DIB pattern brushes, and GetDIBits back into a format the input names.
// The pixels are given the size the header documents, so that any read beyond it is a fault.
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/qkwin.h"

namespace {

// The size of the pixels a header describes, or 0 when it is out of the range we try.
size_t ImageBytes(const BITMAPINFOHEADER& h) {
  if (h.biWidth <= 0 || h.biWidth > 4096 || h.biHeight == 0 || h.biHeight < -4096 || h.biHeight > 4096) return 0;
  const int64_t rows = h.biHeight < 0 ? -int64_t(h.biHeight) : h.biHeight;
  const int64_t stride = ((int64_t(h.biWidth) * h.biBitCount + 31) / 32) * 4;
  const int64_t bytes = stride * rows;
  return bytes > 0 && bytes <= (256 << 10) ? size_t(bytes) : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < sizeof(BITMAPINFOHEADER) + 8) return 0;
  // Parameters first, then the header with up to 256 colour entries, then pixels.
  uint8_t p[8];
  std::memcpy(p, data, 8);
  data += 8, size -= 8;
  std::vector<uint8_t> info(sizeof(BITMAPV5HEADER) + 256 * 4 + 12, 0);
  const size_t infoBytes = std::min(size, info.size());
  std::memcpy(info.data(), data, infoBytes);
  auto* bi = reinterpret_cast<BITMAPINFO*>(info.data());
  const size_t bytes = ImageBytes(bi->bmiHeader);
  if (!bytes) return 0;
  std::vector<uint8_t> bits(bytes, 0x5A);
  if (size > infoBytes) std::memcpy(bits.data(), data + infoBytes, std::min(size - infoBytes, bytes));
  const UINT usage = p[0] & 1;

  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP target = CreateBitmap(40, 30, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(dc, target);
  void* sectionBits = nullptr;
  HBITMAP section = CreateDIBSection(dc, bi, usage, &sectionBits, nullptr, 0);
  if (section && sectionBits) std::memcpy(sectionBits, bits.data(), bytes);
  SetDIBits(dc, target, p[1] % 8, p[2], bits.data(), bi, usage);
  HBITMAP made = CreateDIBitmap(dc, &bi->bmiHeader, CBM_INIT, bits.data(), bi, usage);
  const int w = int8_t(p[3]), h = int8_t(p[4]);
  StretchDIBits(dc, int8_t(p[5]), int8_t(p[6]), w, h, p[7] % 16, p[1] % 16, p[2] % 40 - 5, p[3] % 40 - 5,
                bits.data(), bi, usage, DWORD(p[4]) << 16);
  SetDIBitsToDevice(dc, int8_t(p[5]), 0, 40, 30, 0, 0, p[6] % 8, p[7], bits.data(), bi, usage);
  // A packed DIB for a pattern brush: header and table, then the pixels right after.
  std::vector<uint8_t> packed(info.size() + bytes);
  std::memcpy(packed.data(), info.data(), info.size());
  size_t table = bi->bmiHeader.biSize + (bi->bmiHeader.biCompression == BI_BITFIELDS ? 12 : 0);
  if (bi->bmiHeader.biBitCount <= 8) table += (usage ? 2 : 4) * 256;
  if (table <= info.size()) {
    std::memcpy(packed.data() + table, bits.data(), bytes);
    if (HBRUSH br = CreateDIBPatternBrushPt(packed.data(), usage)) {
      HGDIOBJ ob = SelectObject(dc, br);
      PatBlt(dc, 0, 0, 40, 30, PATINVERT);
      SelectObject(dc, ob);
      DeleteObject(br);
    }
  }
  // Back out in the depth the input names.
  if (section) {
    std::vector<uint8_t> outInfo(sizeof(BITMAPINFOHEADER) + 256 * 4, 0);
    auto* ob = reinterpret_cast<BITMAPINFO*>(outInfo.data());
    static const WORD depths[] = {1, 4, 8, 16, 24, 32};
    ob->bmiHeader = {sizeof(BITMAPINFOHEADER), bi->bmiHeader.biWidth, bi->bmiHeader.biHeight, 1, depths[p[0] % 6],
                     BI_RGB, 0, 0, 0, 0, 0};
    if (size_t outBytes = ImageBytes(ob->bmiHeader)) {
      std::vector<uint8_t> out(outBytes);
      GetDIBits(dc, section, 0, 4096, out.data(), ob, DIB_RGB_COLORS);
    }
    DeleteObject(section);
  }
  if (made) DeleteObject(made);
  SelectObject(dc, old);
  DeleteObject(target);
  DeleteDC(dc);
  return 0;
}
