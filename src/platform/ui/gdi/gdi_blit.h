// Shared by the blit calls: the source of a blit and the patterned fill of PatBlt.
#pragma once
#include "platform/ui/gdi/gdi_dib.h"

namespace qkui {

struct SourceRef {
  DcPtr dc;
  SurfacePtr surf;
};
// The source DC of a blit and its surface; false (ERROR_INVALID_HANDLE) when there is none.
bool SourceOf(HDC hdcSrc, const char* call, SourceRef* src);
// Shrinks a blit of w x h from (sx, sy) to the source's bounds, moving the target point (dx, dy)
// along; false when nothing is left.
bool ClipToSource(const Surface& s, int* sx, int* sy, int* dx, int* dy, int* w, int* h);
bool DoPatBlt(DcObj& dc, int x, int y, int w, int h, uint8_t rop);

}  // namespace qkui
