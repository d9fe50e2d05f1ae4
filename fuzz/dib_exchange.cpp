// Pixels of bitmaps from outside through the palette quantizer and the pixel exchange: the input
// is 16 control bytes (destination type, flags, rectangle, palette size) and a packed bitmap in a
// block of exactly its size. A bitmap that passes the header check is quantized, its palette
// turned into an inverse colour map, and every pixel read (one and four a call, sampled, block
// reads where the right and lower neighbours exist) and written to a destination row of exactly
// its size.
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "base/qkmemory.h"
#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkquantize.h"
#include "image/core/exchange/qkxchg.h"

namespace {

struct Palette256 {
  BITMAPINFOHEADER h = {};
  RGBQUAD colors[256] = {};
};

void Walk(const BITMAPINFOHEADER* src, DWORD dstType, DWORD flags, const BYTE* map) {
  const int srcType = QkGetPixelType(src);
  tQKDIBXCHGPARAMS x;
  QkXCHGParams_Init(&x);
  if (QkXCHGGetFunctionPointers(dstType, DWORD(srcType), flags, &x, nullptr, flags % 5, flags % 3) != S_OK) abort();
  RGBQUAD colors[256] = {};
  const int64_t entries = qk::DibColorEntries(src);
  if (entries > 0) std::memcpy(colors, reinterpret_cast<const BYTE*>(src) + src->biSize, size_t(entries) * 4);
  x.pSrcColors = colors;
  x.pInverseColors = map;
  const int64_t width = src->biWidth, rows = qk::DibRows(src);
  const int64_t srcBits = qk::PixelTypeBits(srcType), dstBits = qk::PixelTypeBits(int(dstType));
  BYTE* bits = QkDibPackedBits(src);
  std::vector<BYTE> out(size_t(qk::DibStride(dstBits, width)));
  for (int64_t y = 0; y < rows; ++y) {
    const BYTE* row = qk::DibRow(src, bits, 0, y);
    const LONG next = y + 1 < rows ? LONG(qk::DibRow(src, bits, 0, y + 1) - row) : 0;
    x.pSrc = row;
    x.nSrcBit = 0;
    x.pDst = out.data();
    x.nDstBit = 0;
    int64_t i = 0;
    for (; i + 4 <= width; i += 4) {
      x.pfnRead4(&x);
      x.pfnWrite4(&x);
    }
    for (; i < width; ++i) {
      x.pfnRead(&x);
      x.pfnWrite(&x);
    }
    for (i = 0; i < width; ++i) {
      x.pSrc = row + srcBits * i / 8;
      x.nSrcBit = DWORD(srcBits * i % 8);
      x.nNextRow = next;
      x.nFracX = DWORD(i * 4099) & 0x3FFF;
      x.nFracY = DWORD(y * 7001) & 0x3FFF;
      if (i + 1 < width) {
        x.pfnReadSample(&x);
        if (next) {
          x.pfnReadBlock(&x);
        }
      } else {
        x.pfnReadSampleEdge(&x);
      }
    }
  }
  QkXCHGParams_Cleanup(&x);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  qkfuzz::Input in(data, 16);
  const DWORD dstType = 16 + in.Byte() % 18;
  const DWORD flags = in.U32() & 0xFFFFFF7F;
  const BYTE paletteSize = in.Byte();
  const RECT rect = {LONG(int8_t(in.Byte())), LONG(int8_t(in.Byte())), LONG(in.Byte()), LONG(in.Byte())};
  const bool whole = in.Byte() & 1;
  std::vector<BYTE> block(data + 16, data + size);
  if (block.size() < sizeof(BITMAPINFOHEADER)) return 0;
  auto* src = reinterpret_cast<BITMAPINFOHEADER*>(block.data());
  if (FAILED(qk::DibCheckPacked(src, block.size()))) return 0;
  // Keep the work of one input small.
  if (int64_t(src->biWidth) * qk::DibRows(src) > 4096) return 0;

  Palette256 pal;
  QkVideo_InitBitmapInfo(&pal.h, paletteSize & 1 ? 23 : 24, 1, 1, pal.colors, 0, nullptr);
  pal.h.biClrUsed = paletteSize;
  const HRESULT hr = QkDibQuantizePalette(&pal.h, src, nullptr, whole ? nullptr : &rect, 0, flags);
  if (hr != S_OK && hr != E_INVALIDARG) abort();
  BYTE* map = nullptr;
  if (QkDibCreateColorQuantizer(&map, &pal.h) == S_OK) {
    for (int i = 0; i < 32768; ++i)
      if (map[i] >= paletteSize) abort();
  }
  Walk(src, dstType, flags, map);
  if (map) qk::GlobalFreeLocked(map);
  return 0;
}
