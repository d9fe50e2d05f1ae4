// Packed device-independent bitmaps of display lists: checked against their block before use.
#pragma once
#include "base/qkapi.h"

namespace qk::dib {

// Where the pixels of a packed DIB lie, once its header, colour table and rows are known to fit
// the block.
struct Layout {
  DWORD headerSize;   // 12 for a core header, 40 and more for an info header
  DWORD colorBytes;   // colour table (and bit-field masks) after the header
  DWORD pixelOffset;  // from the start of the block
  DWORD pixelBytes;   // what the rows take
};

// FALSE for a block that is no packed DIB this library draws, or whose parts run past `size`.
BOOL Check(const BYTE* dib, DWORD size, Layout* layout);

// A device-dependent bitmap of a checked DIB (RGB colours, the stock palette selected into the
// screen's device context for the call), or null.
HBITMAP CreateDeviceBitmap(const BYTE* dib, DWORD size);

}  // namespace qk::dib
