// Inside the window manager's drawing services: colours and painting helpers shared by its files.
#pragma once
#include "platform/ui/gdi/gdi_internal.h"
#include "platform/ui/user/winuser.h"

namespace qkui {

// Fills an area or a rectangle (logical units) with a colour, whatever the DC's modes.
void PaintArea(DcObj& dc, const Rgn& logical, COLORREF c);
void PaintRect(DcObj& dc, int l, int t, int r, int b, COLORREF c);

}  // namespace qkui
