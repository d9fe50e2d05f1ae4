// Bitmap headers from outside: the input is a packed bitmap (header, table or masks, pixels) that
// is classified, described and checked against its own size; a header that passes must address
// only bytes of the input. The tail of the input also asks for headers and blocks of its own
// (type, width, height, palette count), whose sizes must agree and never wrap.
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkyuvlayout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The bitmap as given, in a block of exactly its size (a sanitizer sees any read beyond it).
  std::vector<BYTE> block(data, data + size);
  if (size >= sizeof(BITMAPINFOHEADER) + 12) {
    auto* header = reinterpret_cast<BITMAPINFOHEADER*>(block.data());
    QkGetPixelType(header);
    QkVideo_IsCompressed(header);
    QkYUVImageBytesAndOffsets(header, nullptr);
    if (header->biHeight != 0) {
      tQKYUVPLANES planes;
      QkYUVImageBytesAndOffsets(header, &planes);
    }
    WCHAR text[40];
    QkVideo_GetAttribsText(header, text, 40);
    QkVideo_GetFormatText(header->biCompression, text, int(size % 7));
    if (SUCCEEDED(qk::DibCheckPacked(header, size))) {
      const BYTE* bits = QkDibPackedBits(header);
      const int64_t rows = qk::DibRows(header);
      const int64_t stride = qk::DibStride(header->biBitCount, header->biWidth);
      if (rows && stride) {
        volatile BYTE first = *qk::DibRow(header, const_cast<BYTE*>(bits), 0, 0);
        volatile BYTE last = qk::DibRow(header, const_cast<BYTE*>(bits), 0, rows - 1)[stride - 1];
        (void)first;
        (void)last;
      }
    }
  }

  qkfuzz::Input in(data, size);
  const int type = int(in.U32() % 80);
  const LONG width = LONG(in.U32());
  const LONG height = LONG(in.U32());
  const int count = int(in.U32());
  alignas(8) BYTE buffer[40 + 4 * 256] = {};
  std::vector<RGBQUAD> palette(256);
  const int safeCount = count < 0 ? count : count % 257;  // the header buffer holds 256 entries
  DWORD head = 0, image = 0;
  auto* header = reinterpret_cast<BITMAPINFOHEADER*>(buffer);
  if (SUCCEEDED(QkDibInfo(&head, &image, header, type, width, height, (count & 1) ? palette.data() : nullptr,
                          safeCount))) {
    if (int64_t(head) + image > qk::kDibMaxBytes) abort();
    if (header->biSizeImage != image) abort();
    // Allocate only what a fuzzer's memory limit allows; the limit test covers the rest.
    if (int64_t(head) + image <= (int64_t(16) << 20)) {
      BITMAPINFOHEADER* dib = nullptr;
      if (QkDibAlloc(&dib, type, width, height, (count & 1) ? palette.data() : nullptr, count, 0, 0) == S_OK) {
        const SIZE_T bytes = GlobalSize(GlobalHandle(dib));
        if (qk::IsBitmapPixelType(type) && qk::DibCheckPacked(dib, bytes) != S_OK) abort();
        if (QkDibPackedBits(dib) + image != reinterpret_cast<BYTE*>(dib) + bytes) abort();
        QkDibFree(dib, 0);
      }
    }
  } else if (head || image) {
    abort();
  }
  return 0;
}
