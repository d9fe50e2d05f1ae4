// PNG bytes from outside: any input decodes to a bitmap that matches its header, or fails with an
// error code; nothing is read past the input, leaked or left allocated.
#include "image/core/bitmap/qkdib.h"
#include "image/core/files/qkimagefile.h"
#include "image/core/files/qkpng.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qk::img::SetDecodePixelLimit(1 << 22);  // large claims fail before allocating, not by memory
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x7FFFFFFF) return 0;
  BITMAPINFOHEADER* dib = nullptr;
  if (SUCCEEDED(QkDibFromPng(&dib, data, INT32(size)))) {
    if (!dib || FAILED(qk::DibCheckPacked(dib, GlobalSize(GlobalHandle(dib))))) __builtin_trap();
    QkDibFree(dib, 0);
  } else if (dib) {
    __builtin_trap();
  }
  return 0;
}
