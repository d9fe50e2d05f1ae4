// Cursor images of any bytes: the format tests, and cursors made from group cursor blocks, .CUR
// files and RT_CURSOR resources by every kind of image choice.
#include <cstdint>
#include <vector>

#include "ui/toolkit/qkuibitmap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  // A copy of exactly the bytes given, so that a read past them is caught.
  std::vector<BYTE> bytes(data, data + size);
  const BYTE* p = bytes.empty() ? nullptr : bytes.data();
  const UINT n = (UINT)bytes.size();
  IsQkGroupCursorPtr(p, n);
  IsLikelyCursorRESPtr(p, n);
  IsLikelyCursorFilePtr(p, n);
  for (int index : {-1, 0, 1})
    for (UINT flags : {0u, (UINT)LR_DEFAULTSIZE})
      if (HCURSOR c = QkLoadCursorFromBitsEx(p, n, index, flags, 0, 0)) DestroyCursor(c);
  if (HCURSOR c = QkLoadCursorFromBitsEx(p, n, 0, 0, 24, 24)) DestroyCursor(c);
  return 0;
}
