// JPEG bytes from outside: any input decodes to a bitmap that matches its header, or fails with an
// error code; libjpeg's errors never end the process, and nothing leaks.
#include "image/core/bitmap/qkdib.h"
#include "image/core/files/qkimagefile.h"
#include "image/core/files/qkjpeg.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qk::img::SetDecodePixelLimit(1 << 22);  // large claims fail before allocating, not by memory
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!size || size > 0x7FFFFFFF) return 0;
  BITMAPINFOHEADER* dib = nullptr;
  if (SUCCEEDED(QkLoadMemJpegDib(data, DWORD(size), &dib))) {
    if (!dib || FAILED(qk::DibCheckPacked(dib, GlobalSize(GlobalHandle(dib))))) __builtin_trap();
    QkDibFree(dib, 0);
  } else if (dib) {
    __builtin_trap();
  }
  return 0;
}
